# Shared by the office module's Python programs: it is placed in front of each of them when they are built
# into the program, so each still runs as one file.
import json
import sys

MAX_IMAGE_BYTES = 40 * 1024 * 1024


def emit(answer):
    sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def text_of(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return str(value)


def as_list(value):
    if value is None or value == "":
        return []
    return value if isinstance(value, list) else [value]


def find_and_replacement(payload):
    """The text a replace_text operation looks for and what replaces it ("replace_text", else "replace")."""
    replacement = payload.get("replace_text")
    if replacement is None:
        replacement = payload.get("replace")
    if replacement is None or isinstance(replacement, bool):
        replacement = ""
    return text_of(payload.get("find") or ""), replacement
