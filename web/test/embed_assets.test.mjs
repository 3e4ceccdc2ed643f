// The asset-embedding step: what it writes, that it links, and that it leaves unchanged files alone.
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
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

// Builds the generated sources with a small program that prints the table: one asset a line (key,
// gzip size, raw size, block number, the embedded bytes in hex), then the script hashes and the pages.
function compileAndDump(outDir) {
    const main = path.join(outDir, "dump.cpp");
    fs.writeFileSync(
        main,
        `#include "host/embedded_assets.hpp"
#include <cstdio>
#include <map>
int main() {
    auto table = mivora::host::embedded_asset_table();
    std::map<const unsigned char*, int> blocks;
    for (const auto& a : table.assets) {
        int block = blocks.emplace(a.gzip_data, int(blocks.size())).first->second;
        std::printf("asset\\t%.*s\\t%zu\\t%zu\\t%d\\t", int(a.key.size()), a.key.data(), a.gzip_size, a.raw_size, block);
        for (std::size_t i = 0; i < a.gzip_size; ++i) std::printf("%02x", a.gzip_data[i]);
        std::printf("\\n");
    }
    for (const auto& h : table.script_hashes)
        std::printf("hash\\t%d\\t%.*s\\n", int(h.kind), int(h.source.size()), h.source.data());
    for (const auto& p : table.pages) {
        std::printf("page\\t%.*s", int(p.key.size()), p.key.data());
        for (const auto& h : p.hashes) std::printf("\\t%d %.*s", int(h.kind), int(h.source.size()), h.source.data());
        std::printf("\\n");
    }
}
`,
    );
    const exe = path.join(outDir, "dump");
    execFileSync("g++", ["-std=c++20", "-I", path.join(repo, "src"), "-o", exe, main,
        path.join(outDir, "web_assets.cpp"), path.join(outDir, "web_assets.S")], { stdio: "pipe" });
    const dump = { assets: [], hashes: [], pages: [] };
    for (const line of execFileSync(exe, { encoding: "utf8" }).split("\n").filter((l) => l !== "")) {
        const [kind, ...fields] = line.split("\t");
        if (kind === "asset") {
            const [key, gzipSize, rawSize, block, hex] = fields;
            dump.assets.push({ key, gzipSize: Number(gzipSize), rawSize: Number(rawSize), block: Number(block), data: Buffer.from(hex, "hex") });
        } else if (kind === "hash") {
            expect(fields[0]).toBe("0"); // CspDirective::Script
            dump.hashes.push(fields[1]);
        } else {
            const [key, ...hashes] = fields;
            dump.pages.push({ key, hashes: hashes.map((h) => { expect(h.startsWith("0 ")).toBe(true); return h.slice(2); }) });
        }
    }
    return dump;
}

const sha256 = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

const FILES = {
    "index.html": "<!doctype html><title>Mivora</title>",
    "assets/app-1234.js": "console.log('x');".repeat(200),
    "assets/app.css": "body{margin:0}",
    "assets/sub/deep/Logo.SVG": "<svg/>",
    "favicon.ico": Buffer.from([0, 0, 1, 0]),
    "img/a.png": Buffer.from([0x89, 0x50, 0x4e, 0x47]),
    "m.mjs": "export {}\r\nexport {}\r",
    "vendor/m.mjs": "export {}\r\nexport {}\r",
    "m.wasm": Buffer.from([0, 0x61, 0x73, 0x6d]),
    "LICENSE": "no extension",
    ".hidden": "dot file",
    "odd names/quote \" back\\slash #1 é.bin": Buffer.alloc(1000, 7),
    "empty.txt": "",
};

describe("embed_assets", () => {
    it.skipIf(!haveCompiler)("embeds every file under its key, sorted, compressed, and links", () => {
        const dist = makeDist("dist", FILES);
        // An output folder whose path needs escaping in the assembler source.
        const out = path.join(scratch, 'out "dir" \\ #x é');
        const result = run(dist, out);
        expect(result.stderr).toBe("");
        expect(result.status).toBe(0);

        const table = compileAndDump(out);
        const wantKeys = Object.keys(FILES).map((rel) => `/${rel}`).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
        expect(table.assets.map((a) => a.key)).toEqual(wantKeys);
        for (const asset of table.assets) {
            const raw = Buffer.from(FILES[asset.key.slice(1)]);
            expect(asset.rawSize, asset.key).toBe(raw.length);
            expect(asset.gzipSize, asset.key).toBe(asset.data.length);
            expect(zlib.gunzipSync(asset.data).equals(raw), asset.key).toBe(true);
            // Compressed at the highest level.
            expect(asset.data.equals(zlib.gzipSync(raw, { level: 9 })), asset.key).toBe(true);
        }
        // Identical files share one block.
        const block = (key) => table.assets.find((a) => a.key === key).block;
        expect(block("/m.mjs")).toBe(block("/vendor/m.mjs"));
        expect(new Set(table.assets.map((a) => a.block)).size).toBe(table.assets.length - 1);
        // One hash per script file, in key order, over the content with LF line endings.
        const script = sha256("console.log('x');".repeat(200));
        const module = sha256("export {}\nexport {}\n");
        expect(table.hashes).toEqual([script, module, module]);
        expect(table.pages).toEqual([{ key: "/index.html", hashes: [] }]);
    }, 60_000);

    it.skipIf(!haveCompiler)("hashes inline scripts and puts nonce placeholders on style and remote script elements", () => {
        const page =
            "<!doctype html><head><STYLE media=print>a{}</STYLE>" +
            "<script type=\"module\" src=\"/assets/x.js\"></script>" +
            "<script src='https://cdn.example/lib.js' defer></script>" +
            "<script src=//cdn.example/other.js></script>" +
            "<!-- <style>commented out</style> --><script>\r\nlet a = '</scr' + 'ipt>';\r\n</script>" +
            "<script></script><script type=\"application/json\">{\"k\":1}</script></head>";
        const out = path.join(scratch, "pages-out");
        expect(run(makeDist("dist-pages", { "p/page.html": page, "index.html": "<p>" }), out).status).toBe(0);
        const table = compileAndDump(out);
        const served = zlib.gunzipSync(table.assets.find((a) => a.key === "/p/page.html").data).toString();
        expect(served).toBe(
            "<!doctype html><head><STYLE media=print nonce=\"__MIVORA_STYLE_NONCE__\">a{}</STYLE>" +
                "<script type=\"module\" src=\"/assets/x.js\"></script>" +
                "<script src='https://cdn.example/lib.js' defer nonce=\"__MIVORA_SCRIPT_NONCE__\"></script>" +
                "<script src=//cdn.example/other.js nonce=\"__MIVORA_SCRIPT_NONCE__\"></script>" +
                "<!-- <style>commented out</style> --><script>\r\nlet a = '</scr' + 'ipt>';\r\n</script>" +
                "<script></script><script type=\"application/json\">{\"k\":1}</script></head>",
        );
        expect(table.pages).toEqual([
            { key: "/index.html", hashes: [] },
            { key: "/p/page.html", hashes: [sha256("\nlet a = '</scr' + 'ipt>';\n"), sha256("{\"k\":1}")] },
        ]);
        expect(table.hashes).toEqual([]);
    }, 60_000);

    it("refuses a page that already carries a placeholder or a nonce", () => {
        for (const [name, page] of [
            ["placeholder", "<p>__MIVORA_SCRIPT_NONCE__</p>"],
            ["nonce", "<style nonce=\"abc\"></style>"],
        ]) {
            const result = run(makeDist(`dist-bad-${name}`, { "index.html": page }), path.join(scratch, `bad-${name}`));
            expect(result.status, name).toBe(1);
            expect(result.stderr, name).toContain("index.html");
        }
    });

    it.skipIf(!haveCompiler)("writes an empty table with --empty, and clears earlier assets", () => {
        const out = path.join(scratch, "empty-out");
        expect(run(makeDist("dist-for-empty", { "index.html": "x" }), out).status).toBe(0);
        expect(fs.existsSync(path.join(out, "web_assets", "index.html.gz"))).toBe(true);

        const result = run("--empty", out);
        expect(result.status).toBe(0);
        expect(compileAndDump(out)).toEqual({ assets: [], hashes: [], pages: [] });
        const asm = fs.readFileSync(path.join(out, "web_assets.S"), "utf8");
        expect(asm).not.toMatch(/incbin|\.global/);
        expect(asm.trimEnd().endsWith('.section .note.GNU-stack,"",@progbits')).toBe(true);
        expect(fs.existsSync(path.join(out, "web_assets", "index.html.gz"))).toBe(false);
    }, 60_000);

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
