#!/usr/bin/env node
// Turns the built web interface into a table linked into the executable.
//
//   node tools/embed_assets.mjs <distDir> <outDir>
//   node tools/embed_assets.mjs --empty <outDir>
//
// Every file under distDir is gzip-compressed into <outDir>/web_assets/<path>.gz (files with the same
// content share one) and pulled in by <outDir>/web_assets.S with .incbin; <outDir>/web_assets.cpp
// defines the table that host/embedded_assets.hpp declares, sorted by key, together with the hash of
// every script file and of every page's inline scripts. Pages get the nonce placeholder on their
// style elements and on script elements that load from elsewhere. An output file is only rewritten when its
// contents change, so an unchanged interface does not relink anything. Each asset's digest is written
// into both generated sources: the assembler's dependency scan cannot see .incbin files, and this
// way a changed asset always changes the sources that include it.
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const ASSET_DIR = "web_assets";

// Must equal kScriptNoncePlaceholder and kStyleNoncePlaceholder of host/embedded_assets.hpp; the
// generated source checks that they do.
const SCRIPT_NONCE_PLACEHOLDER = "__MIVORA_SCRIPT_NONCE__";
const STYLE_NONCE_PLACEHOLDER = "__MIVORA_STYLE_NONCE__";

// Line endings as a browser's HTML parser sees them: CR LF and a lone CR become LF.
function normaliseLineEndings(text) {
    return text.replace(/\r\n?/g, "\n");
}

// The policy's hash source for a script: text (an inline script) or the bytes of a script file.
function cspHash(content) {
    let bytes;
    if (typeof content === "string") {
        bytes = Buffer.from(normaliseLineEndings(content), "utf8");
    } else {
        const kept = [];
        for (let i = 0; i < content.length; ++i) {
            if (content[i] !== 0x0d) kept.push(content[i]);
            else if (content[i + 1] !== 0x0a) kept.push(0x0a);
        }
        bytes = content.includes(0x0d) ? Buffer.from(kept) : content;
    }
    return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

// Attributes of a start tag's inner text (after the tag name): [{name, value}], names lower-cased.
function tagAttributes(inner) {
    const attributes = [];
    const pattern = /([^\s"'>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
    for (const match of inner.matchAll(pattern)) {
        attributes.push({ name: match[1].toLowerCase(), value: match[2] ?? match[3] ?? match[4] ?? "" });
    }
    return attributes;
}

// The end of the start tag that begins at `from` (the index just past its ">"), honouring quoted
// attribute values.
function startTagEnd(html, from) {
    let quote = null;
    for (let i = from; i < html.length; ++i) {
        const c = html[i];
        if (quote !== null) {
            if (c === quote) quote = null;
        } else if (c === '"' || c === "'") {
            quote = c;
        } else if (c === ">") {
            return i + 1;
        }
    }
    throw new Error("unterminated start tag");
}

// Prepares one page for the per-response policy: a nonce placeholder on every style element and on
// every script element that loads from another origin, and the hash of every inline script.
function preparePage(html, key) {
    if (html.includes(SCRIPT_NONCE_PLACEHOLDER) || html.includes(STYLE_NONCE_PLACEHOLDER)) {
        throw new Error(`${key} already contains a nonce placeholder`);
    }
    const hashes = [];
    let out = "";
    let i = 0;
    while (i < html.length) {
        const lt = html.indexOf("<", i);
        if (lt < 0) break;
        if (html.startsWith("<!--", lt)) {
            const close = html.indexOf("-->", lt + 4);
            const end = close < 0 ? html.length : close + 3;
            out += html.slice(i, end);
            i = end;
            continue;
        }
        const tag = /^<(script|style)(?=[\s>\/])/i.exec(html.slice(lt, lt + 8));
        if (!tag) {
            out += html.slice(i, lt + 1);
            i = lt + 1;
            continue;
        }
        const name = tag[1].toLowerCase();
        const tagEnd = startTagEnd(html, lt + tag[0].length);
        const closing = tagEnd - (html[tagEnd - 2] === "/" ? 2 : 1);
        const attributes = tagAttributes(html.slice(lt + tag[0].length, closing));
        if (attributes.some((a) => a.name === "nonce")) throw new Error(`${key}: a ${name} element already has a nonce`);
        const src = attributes.find((a) => a.name === "src");
        let placeholder = null;
        if (name === "style") placeholder = STYLE_NONCE_PLACEHOLDER;
        else if (src !== undefined && /^\s*([a-z][a-z0-9+.-]*:|\/\/)/i.test(src.value)) placeholder = SCRIPT_NONCE_PLACEHOLDER;
        out += html.slice(i, closing);
        if (placeholder !== null) out += ` nonce="${placeholder}"`;
        out += html.slice(closing, tagEnd);
        // Script and style contents are raw text: they end at the first matching end tag.
        const endTag = new RegExp(`</${name}`, "ig");
        endTag.lastIndex = tagEnd;
        const found = endTag.exec(html);
        const contentEnd = found ? found.index : html.length;
        const content = html.slice(tagEnd, contentEnd);
        if (name === "script" && src === undefined && content !== "") hashes.push(cspHash(content));
        out += content;
        i = contentEnd;
    }
    out += html.slice(i);
    return { html: out, hashes };
}

// Paths compare as their UTF-8 bytes, the order std::string_view comparison gives on the C++ side.
function compareBytes(a, b) {
    return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8"));
}

function listFiles(root) {
    const files = [];
    const walk = (dir, prefix) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
            const full = path.join(dir, entry.name);
            const rel = prefix === "" ? entry.name : `${prefix}/${entry.name}`;
            const stat = fs.statSync(full);
            if (stat.isDirectory()) walk(full, rel);
            else if (stat.isFile()) files.push(rel);
            else throw new Error(`not a regular file: ${full}`);
        }
    };
    walk(root, "");
    return files.sort(compareBytes);
}

// A string literal for GNU as (after the C preprocessor, which leaves string literals alone):
// only printable ASCII is written as itself; quotes, backslashes and every other byte are escaped.
function asmString(text) {
    let out = '"';
    for (const byte of Buffer.from(text, "utf8")) {
        if (byte === 0x22 || byte === 0x5c) out += `\\${String.fromCharCode(byte)}`;
        else if (byte >= 0x20 && byte < 0x7f) out += String.fromCharCode(byte);
        else out += `\\${byte.toString(8).padStart(3, "0")}`;
    }
    return `${out}"`;
}

// A C++ narrow string literal holding the UTF-8 bytes of text. Octal escapes are at most three
// digits, so a following character can never run into one; '?' is escaped against trigraphs.
function cppString(text) {
    let out = '"';
    for (const byte of Buffer.from(text, "utf8")) {
        if (byte === 0x22 || byte === 0x5c || byte === 0x3f) out += `\\${String.fromCharCode(byte)}`;
        else if (byte >= 0x20 && byte < 0x7f) out += String.fromCharCode(byte);
        else out += `\\${byte.toString(8).padStart(3, "0")}`;
    }
    return `${out}"`;
}

function writeIfChanged(file, contents) {
    const data = typeof contents === "string" ? Buffer.from(contents, "utf8") : contents;
    try {
        if (fs.readFileSync(file).equals(data)) return false;
    } catch (error) {
        if (error.code !== "ENOENT") throw error;
    }
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const temporary = `${file}.tmp-${process.pid}`;
    fs.writeFileSync(temporary, data);
    fs.renameSync(temporary, file);
    return true;
}

// Removes files under dir that are not in keep (absolute paths), then folders left empty.
function removeStale(dir, keep) {
    if (!fs.existsSync(dir)) return;
    const sweep = (current) => {
        for (const entry of fs.readdirSync(current, { withFileTypes: true })) {
            const full = path.join(current, entry.name);
            if (entry.isDirectory()) {
                sweep(full);
                if (fs.readdirSync(full).length === 0) fs.rmdirSync(full);
            } else if (!keep.has(full)) {
                fs.rmSync(full);
            }
        }
    };
    sweep(dir);
}

const HEADER = "Generated by tools/embed_assets.mjs from the built web interface. Do not edit.";
const STACK_NOTE = '.section .note.GNU-stack,"",@progbits\n';

function generate(distDir, outDir) {
    const out = path.resolve(outDir);
    const assetRoot = path.join(out, ASSET_DIR);
    const assets = [];
    const blocks = [];
    const blockByDigest = new Map();
    const scriptHashes = [];
    const pages = [];
    if (distDir !== null) {
        const dist = path.resolve(distDir);
        if (!fs.statSync(dist).isDirectory()) throw new Error(`not a folder: ${dist}`);
        for (const rel of listFiles(dist)) {
            const key = `/${rel}`;
            let raw = fs.readFileSync(path.join(dist, ...rel.split("/")));
            if (/\.html$/.test(rel)) {
                const page = preparePage(raw.toString("utf8"), key);
                raw = Buffer.from(page.html, "utf8");
                pages.push({ key, hashes: page.hashes });
            }
            if (/\.m?js$/.test(rel)) scriptHashes.push(cspHash(raw));
            // Files with the same content share one compressed block.
            const rawDigest = createHash("sha256").update(raw).digest("hex");
            let block = blockByDigest.get(rawDigest);
            if (block === undefined) {
                const gzip = zlib.gzipSync(raw, { level: 9 });
                const gzPath = path.join(assetRoot, ...`${rel}.gz`.split("/"));
                writeIfChanged(gzPath, gzip);
                block = {
                    index: blocks.length,
                    gzPath,
                    gzipSize: gzip.length,
                    rawSize: raw.length,
                    digest: createHash("sha256").update(gzip).digest("hex"),
                };
                blocks.push(block);
                blockByDigest.set(rawDigest, block);
            }
            assets.push({ key, block });
        }
    }
    removeStale(assetRoot, new Set(blocks.map((b) => b.gzPath)));

    // Only indices and hex digests go into comments, so none can end early.
    let asm = `/* ${HEADER} */\n`;
    for (const b of blocks) {
        const label = `mivora_web_asset_${b.index}`;
        asm += `\n/* block ${b.index}, sha256 ${b.digest} */\n`;
        asm += `.section .rodata\n.balign 16\n.global ${label}\n.type ${label}, @object\n${label}:\n`;
        asm += `.incbin ${asmString(b.gzPath)}\n${label}_end:\n.size ${label}, ${label}_end - ${label}\n`;
    }
    asm += `\n${STACK_NOTE}`;

    const ns = "mivora::host";
    let cpp = `// ${HEADER}\n#include "host/embedded_assets.hpp"\n\n`;
    cpp += `static_assert(${ns}::kScriptNoncePlaceholder == ${cppString(SCRIPT_NONCE_PLACEHOLDER)});\n`;
    cpp += `static_assert(${ns}::kStyleNoncePlaceholder == ${cppString(STYLE_NONCE_PLACEHOLDER)});\n\n`;
    for (const b of blocks) {
        cpp += `// block ${b.index}, sha256 ${b.digest}\nextern "C" const unsigned char mivora_web_asset_${b.index}[];\n`;
    }
    cpp += "\nnamespace {\n\n";
    cpp += `using ${ns}::AssetCspHash;\nusing ${ns}::CspDirective;\n`;
    cpp += `using ${ns}::EmbeddedAsset;\nusing ${ns}::EmbeddedPageHashes;\n`;
    const hashRows = (hashes) => hashes.map((h) => `    {CspDirective::Script, ${cppString(h)}},\n`).join("");
    if (assets.length > 0) {
        cpp += "\nconst EmbeddedAsset kAssets[] = {\n";
        for (const a of assets) {
            cpp += `    {${cppString(a.key)}, mivora_web_asset_${a.block.index}, ${a.block.gzipSize}u, ${a.block.rawSize}u},\n`;
        }
        cpp += "};\n";
    }
    if (scriptHashes.length > 0) cpp += `\nconst AssetCspHash kScriptHashes[] = {\n${hashRows(scriptHashes)}};\n`;
    for (const [index, page] of pages.entries()) {
        if (page.hashes.length > 0) cpp += `\nconst AssetCspHash kPage${index}Hashes[] = {\n${hashRows(page.hashes)}};\n`;
    }
    if (pages.length > 0) {
        cpp += "\nconst EmbeddedPageHashes kPages[] = {\n";
        for (const [index, page] of pages.entries()) {
            cpp += `    {${cppString(page.key)}, ${page.hashes.length > 0 ? `kPage${index}Hashes` : "{}"}},\n`;
        }
        cpp += "};\n";
    }
    cpp += "\n}  // namespace\n\n";
    cpp += `${ns}::EmbeddedAssetTable ${ns}::embedded_asset_table() {\n`;
    cpp += `    return {${assets.length > 0 ? "kAssets" : "{}"}, ${scriptHashes.length > 0 ? "kScriptHashes" : "{}"}, `;
    cpp += `${pages.length > 0 ? "kPages" : "{}"}};\n}\n`;

    writeIfChanged(path.join(out, "web_assets.S"), asm);
    writeIfChanged(path.join(out, "web_assets.cpp"), cpp);
    return { assets, blocks };
}

function main(argv) {
    let distDir;
    let outDir;
    if (argv.length === 2 && argv[0] === "--empty") [distDir, outDir] = [null, argv[1]];
    else if (argv.length === 2 && !argv[0].startsWith("--")) [distDir, outDir] = argv;
    else {
        process.stderr.write("usage: embed_assets.mjs <distDir> <outDir> | --empty <outDir>\n");
        return 2;
    }
    try {
        const { assets, blocks } = generate(distDir, outDir);
        if (distDir !== null) {
            const compressed = blocks.reduce((sum, b) => sum + b.gzipSize, 0);
            const decoded = assets.reduce((sum, a) => sum + a.block.rawSize, 0);
            process.stdout.write(
                `embed_assets: ${assets.length} assets in ${blocks.length} blocks, ` +
                    `${compressed} bytes compressed, ${decoded} bytes decoded\n`,
            );
        }
        return 0;
    } catch (error) {
        process.stderr.write(`embed_assets: ${error.message}\n`);
        return 1;
    }
}

process.exitCode = main(process.argv.slice(2));
