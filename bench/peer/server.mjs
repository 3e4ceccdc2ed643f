#!/usr/bin/env node
// The comparison terminal of the benchmarks, built the way most editors build theirs: node-pty in a
// node process streaming each read to a WebSocket client as it comes, with VS Code's flow-control
// constants (the client acknowledges every 5,000 parsed characters; the pty is paused above 100,000
// unacknowledged characters and resumed below 5,000). It also serves a bare xterm.js page (the same
// xterm.js build as Mivora's page) that connects to it.
//
//   node bench/peer/server.mjs            prints the page's address and serves until killed
//   import { startPeer } from "./server.mjs"
//
// WebSocket /pty?cols=C&rows=R&shell=PATH: server to client, text frames of terminal output;
// client to server, JSON text frames {"type":"input","data":S}, {"type":"ack","chars":N},
// {"type":"resize","cols":C,"rows":R}.
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "package.json"));
const webModules = path.resolve(here, "..", "..", "web", "node_modules");

export const HIGH_WATERMARK_CHARS = 100_000;
export const LOW_WATERMARK_CHARS = 5_000;
export const CHAR_COUNT_ACK_SIZE = 5_000;

/** Installs the peer's packages when they are missing (they are not part of the product). */
export async function ensurePeerInstalled() {
    if (fs.existsSync(path.join(here, "node_modules", "node-pty")) && fs.existsSync(path.join(here, "node_modules", "ws"))) return;
    const { execFileSync } = await import("node:child_process");
    execFileSync("npm", ["install", "--no-audit", "--no-fund", "--silent"], { cwd: here, stdio: "inherit" });
}

const STATIC_FILES = {
    "/": { file: path.join(here, "page.html"), type: "text/html" },
    "/xterm.js": { file: path.join(webModules, "@xterm/xterm/lib/xterm.js"), type: "text/javascript" },
    "/xterm.css": { file: path.join(webModules, "@xterm/xterm/css/xterm.css"), type: "text/css" },
    "/addon-webgl.js": { file: path.join(webModules, "@xterm/addon-webgl/lib/addon-webgl.js"), type: "text/javascript" },
};

/** Starts the peer on loopback; resolves to its address and a close function. */
export async function startPeer({ port = 0, shell = process.env.SHELL || "/bin/bash", cwd = process.cwd(), env = process.env } = {}) {
    await ensurePeerInstalled();
    const pty = require("node-pty");
    const { WebSocketServer } = require("ws");
    const server = http.createServer((request, response) => {
        const entry = STATIC_FILES[new URL(request.url, "http://peer").pathname];
        if (!entry) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { "content-type": entry.type, "cache-control": "no-store" });
        fs.createReadStream(entry.file).pipe(response);
    });
    const sockets = new WebSocketServer({ server, path: "/pty" });
    const terminals = new Set();
    sockets.on("connection", (socket, request) => {
        const query = new URL(request.url, "http://peer").searchParams;
        const term = pty.spawn(query.get("shell") || shell, [], {
            name: "xterm-256color",
            cols: Number(query.get("cols")) || 80,
            rows: Number(query.get("rows")) || 24,
            cwd,
            env,
        });
        terminals.add(term);
        let unacked = 0;
        let paused = false;
        term.onData((data) => {
            if (socket.readyState !== socket.OPEN) return;
            socket.send(data);
            unacked += data.length;
            if (!paused && unacked > HIGH_WATERMARK_CHARS) {
                paused = true;
                term.pause();
            }
        });
        term.onExit(() => {
            terminals.delete(term);
            socket.close();
        });
        socket.on("message", (raw) => {
            let message;
            try {
                message = JSON.parse(String(raw));
            } catch {
                return;
            }
            if (message.type === "input" && typeof message.data === "string") term.write(message.data);
            else if (message.type === "ack") {
                unacked = Math.max(0, unacked - (Number(message.chars) || 0));
                if (paused && unacked < LOW_WATERMARK_CHARS) {
                    paused = false;
                    term.resume();
                }
            } else if (message.type === "resize") term.resize(Number(message.cols) || 80, Number(message.rows) || 24);
        });
        socket.on("close", () => {
            if (terminals.delete(term)) term.kill();
        });
    });
    await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
    const address = `http://127.0.0.1:${server.address().port}`;
    return {
        url: address,
        wsUrl: `ws://127.0.0.1:${server.address().port}/pty`,
        async close() {
            for (const term of terminals) term.kill();
            terminals.clear();
            for (const client of sockets.clients) client.terminate();
            await new Promise((resolve) => server.close(resolve));
        },
    };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const peer = await startPeer();
    console.log(peer.url);
}
