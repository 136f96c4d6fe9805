// Starts the "everything" MCP server's streamable HTTP transport on 127.0.0.1 with an ephemeral port (the
// server itself would listen on every address of a fixed port), and prints "PORT <n>" on stderr once it
// listens. Usage: node mcp_everything_http.mjs <node_modules folder>
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
    const done = typeof args[args.length - 1] === "function" ? args.pop() : undefined;
    return listen.call(this, 0, "127.0.0.1", () => {
        process.stderr.write(`PORT ${this.address().port}\n`);
        if (done) done();
    });
};
const entry = path.join(modules, "@modelcontextprotocol/server-everything/dist/transports/streamableHttp.js");
await import(pathToFileURL(entry).href);
