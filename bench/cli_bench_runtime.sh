# Sourced by the command-line benchmarks: the program to time ($BIN, from the first argument or the build
# folder) and a private runtime ($RUNTIME, with its home and work folders) removed at exit.
BIN=${1:-build/src/app/dozude}
[ -x "$BIN" ] || { echo "build dozude first (cmake --build build --target dozude)" >&2; exit 2; }
BIN=$(realpath "$BIN")
RUNTIME=$(mktemp -d)
trap 'rm -rf "$RUNTIME"' EXIT
mkdir -p "$RUNTIME/home" "$RUNTIME/work"
export DOZUDE_HOME="$RUNTIME" HOME="$RUNTIME/home"
