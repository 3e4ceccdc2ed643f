// The asset-embedding step: what it writes, that it links, and that it leaves unchanged files alone.
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const tool = path.join(repo, "tools", "embed_assets.mjs");
const haveCompiler = spawnSync("g++", ["--version"]).status === 0;

let scratch;
beforeAll(() => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-embed-"));
});
afterAll(() => {
    fs.rmSync(scratch, { recursive: true, force: true });
});

function run(...args) {
    return spawnSync(process.execPath, [tool, ...args], { encoding: "utf8" });
}

function makeDist(name, files) {
    const dist = path.join(scratch, name);
    for (const [rel, contents] of Object.entries(files)) {
        fs.mkdirSync(path.dirname(path.join(dist, rel)), { recursive: true });
        fs.writeFileSync(path.join(dist, rel), contents);
    }
    fs.mkdirSync(dist, { recursive: true });
    return dist;
}

// Builds the generated sources with a small program that prints the table, one asset a line:
// path, content type, gzip size, raw size, and the embedded bytes in hex.
function compileAndDump(outDir) {
    const main = path.join(outDir, "dump.cpp");
    fs.writeFileSync(
        main,
        `#include "shell/embedded_assets.hpp"
#include <cstdio>
int main() {
    for (const auto& a : mivora::shell::embedded_assets()) {
        std::printf("%.*s\\t%.*s\\t%zu\\t%zu\\t", int(a.path.size()), a.path.data(),
                    int(a.content_type.size()), a.content_type.data(), a.gzip_size, a.raw_size);
        for (std::size_t i = 0; i < a.gzip_size; ++i) std::printf("%02x", a.gzip_data[i]);
        std::printf("\\n");
    }
}
`,
    );
    const exe = path.join(outDir, "dump");
    execFileSync("g++", ["-std=c++20", "-I", path.join(repo, "src"), "-o", exe, main,
        path.join(outDir, "web_assets.cpp"), path.join(outDir, "web_assets.S")], { stdio: "pipe" });
    return execFileSync(exe, { encoding: "utf8" })
        .split("\n")
        .filter((line) => line !== "")
        .map((line) => {
            const [p, type, gzipSize, rawSize, hex] = line.split("\t");
            return { path: p, type, gzipSize: Number(gzipSize), rawSize: Number(rawSize), data: Buffer.from(hex, "hex") };
        });
}

const FILES = {
    "index.html": "<!doctype html><title>Mivora</title>",
    "assets/app-1234.js": "console.log('x');".repeat(200),
    "assets/app.css": "body{margin:0}",
    "assets/sub/deep/Logo.SVG": "<svg/>",
    "favicon.ico": Buffer.from([0, 0, 1, 0]),
    "img/a.png": Buffer.from([0x89, 0x50, 0x4e, 0x47]),
    "img/b.jpg": Buffer.from([0xff, 0xd8]),
    "img/c.webp": "RIFF",
    "fonts/f.woff": "wOFF",
    "fonts/f.woff2": "wOF2",
    "m.mjs": "export {}",
    "m.wasm": Buffer.from([0, 0x61, 0x73, 0x6d]),
    "app.js.map": "{}",
    "data.json": "{}",
    "robots.txt": "User-agent: *",
    "LICENSE": "no extension",
    ".hidden": "dot file",
    "odd names/quote \" back\\slash #1 é.bin": Buffer.alloc(1000, 7),
    "empty.txt": "",
};

const WANT_TYPES = {
    "index.html": "text/html; charset=utf-8",
    "assets/app-1234.js": "text/javascript; charset=utf-8",
    "assets/app.css": "text/css; charset=utf-8",
    "assets/sub/deep/Logo.SVG": "image/svg+xml; charset=utf-8",
    "favicon.ico": "image/x-icon",
    "img/a.png": "image/png",
    "img/b.jpg": "image/jpeg",
    "img/c.webp": "image/webp",
    "fonts/f.woff": "font/woff",
    "fonts/f.woff2": "font/woff2",
    "m.mjs": "text/javascript; charset=utf-8",
    "m.wasm": "application/wasm",
    "app.js.map": "application/json; charset=utf-8",
    "data.json": "application/json; charset=utf-8",
    "robots.txt": "text/plain; charset=utf-8",
    LICENSE: "application/octet-stream",
    ".hidden": "application/octet-stream",
    "odd names/quote \" back\\slash #1 é.bin": "application/octet-stream",
    "empty.txt": "text/plain; charset=utf-8",
};

describe("embed_assets", () => {
    it.skipIf(!haveCompiler)("embeds every file, sorted, compressed, with its content type, and links", () => {
        const dist = makeDist("dist", FILES);
        // An output folder whose path needs escaping in the assembler source.
        const out = path.join(scratch, 'out "dir" \\ #x é');
        const result = run(dist, out);
        expect(result.stderr).toBe("");
        expect(result.status).toBe(0);

        const table = compileAndDump(out);
        const wantPaths = Object.keys(FILES).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
        expect(table.map((a) => a.path)).toEqual(wantPaths);
        for (const asset of table) {
            const raw = Buffer.from(FILES[asset.path]);
            expect(asset.type, asset.path).toBe(WANT_TYPES[asset.path]);
            expect(asset.rawSize, asset.path).toBe(raw.length);
            expect(asset.gzipSize, asset.path).toBe(asset.data.length);
            expect(zlib.gunzipSync(asset.data).equals(raw), asset.path).toBe(true);
            // Compressed at the highest level.
            expect(asset.data.equals(zlib.gzipSync(raw, { level: 9 })), asset.path).toBe(true);
        }
    });

    it.skipIf(!haveCompiler)("writes an empty table with --empty, and clears earlier assets", () => {
        const out = path.join(scratch, "empty-out");
        expect(run(makeDist("dist-for-empty", { "index.html": "x" }), out).status).toBe(0);
        expect(fs.existsSync(path.join(out, "web_assets", "index.html.gz"))).toBe(true);

        const result = run("--empty", out);
        expect(result.status).toBe(0);
        expect(compileAndDump(out)).toEqual([]);
        const asm = fs.readFileSync(path.join(out, "web_assets.S"), "utf8");
        expect(asm).not.toMatch(/incbin|\.global/);
        expect(asm.trimEnd().endsWith('.section .note.GNU-stack,"",@progbits')).toBe(true);
        expect(fs.existsSync(path.join(out, "web_assets", "index.html.gz"))).toBe(false);
    });

    it("rewrites only what changed, and drops assets that are gone", () => {
        const dist = makeDist("dist-incremental", { "index.html": "aaaa", "assets/x.js": "one", "assets/old.js": "old" });
        const out = path.join(scratch, "incremental-out");
        expect(run(dist, out).status).toBe(0);
        const outputs = ["web_assets.S", "web_assets.cpp", "web_assets/index.html.gz", "web_assets/assets/x.js.gz"].map((f) =>
            path.join(out, f),
        );
        const old = new Date("2001-01-01T00:00:00Z");
        for (const file of outputs) fs.utimesSync(file, old, old);
        const mtimes = () => outputs.map((file) => (fs.existsSync(file) ? fs.statSync(file).mtimeMs : null));

        expect(run(dist, out).status).toBe(0);
        expect(mtimes()).toEqual(outputs.map(() => old.getTime()));

        // Same length, other bytes: the sizes in the table stay, yet both sources must change so
        // that the object including the compressed file is rebuilt.
        const sources = () => outputs.slice(0, 2).map((f) => fs.readFileSync(f, "utf8"));
        const before = sources();
        fs.writeFileSync(path.join(dist, "index.html"), "bbbb");
        expect(run(dist, out).status).toBe(0);
        const [asmTime, cppTime, htmlTime, jsTime] = mtimes();
        expect(asmTime).not.toBe(old.getTime());
        expect(cppTime).not.toBe(old.getTime());
        expect(htmlTime).not.toBe(old.getTime());
        expect(jsTime).toBe(old.getTime());
        const after = sources();
        expect(after[0]).not.toBe(before[0]);
        expect(after[1]).not.toBe(before[1]);
        expect(zlib.gunzipSync(fs.readFileSync(outputs[2])).toString()).toBe("bbbb");

        fs.rmSync(path.join(dist, "assets", "old.js"));
        expect(run(dist, out).status).toBe(0);
        expect(sources()[1]).not.toContain("old.js");
        expect(fs.existsSync(path.join(out, "web_assets", "assets", "old.js.gz"))).toBe(false);
        expect(fs.existsSync(path.join(out, "web_assets", "assets", "x.js.gz"))).toBe(true);
    });

    it.each([
        { name: "no arguments", args: [], status: 2 },
        { name: "one argument", args: ["only"], status: 2 },
        { name: "an unknown option", args: ["--full", "x"], status: 2 },
        { name: "a missing dist folder", args: ["/nonexistent/mivora-dist", "OUT"], status: 1 },
    ])("fails on $name", ({ args, status }) => {
        const result = run(...args.map((a) => (a === "OUT" ? path.join(scratch, "never") : a)));
        expect(result.status).toBe(status);
        expect(result.stderr).not.toBe("");
    });
});
