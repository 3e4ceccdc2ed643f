#!/usr/bin/env node
// The back end's layers, lowest first. A source file may include its own layer and the layers below
// it, never one above: the build links each layer only downward, and this check keeps the includes
// honest before the linker has to. Features may include one another; only the application includes
// every feature.
//
//   node tools/check_layers.mjs [SOURCE_ROOT]    (default: the repository's src/)
//
// Prints each upward include as "file:line: includes X (layer A may not include layer B)" and exits
// 1 when there is any.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

export const LAYERS = [
    { name: "core", may: [] },
    { name: "platform", may: ["core"] },
    { name: "database", may: ["core", "platform"] },
    { name: "network", may: ["core", "platform", "database"] },
    { name: "host", may: ["core", "platform", "database"] },
    { name: "ipc", may: ["core", "platform", "database", "host"] },
    { name: "agents", may: ["core", "platform", "database", "network", "host", "ipc"] },
    { name: "terminal", may: ["core", "platform", "database", "network", "host", "ipc", "agents"] },
    { name: "features", may: ["core", "platform", "database", "network", "host", "ipc", "agents", "terminal"] },
    { name: "app", may: ["core", "platform", "database", "network", "host", "ipc", "agents", "terminal", "features"] },
];

const SOURCE = /\.(c|cc|cpp|h|hpp)$/;
const INCLUDE = /^\s*#\s*include\s*"([^"]+)"/;

function* sourceFiles(dir) {
    for (const name of readdirSync(dir).sort()) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) yield* sourceFiles(path);
        else if (SOURCE.test(name)) yield path;
    }
}

// The layer a path below the source root belongs to: its first folder.
function layerOf(path) {
    return path.split(/[\\/]/)[0];
}

export function checkLayers(root) {
    const byName = new Map(LAYERS.map((layer) => [layer.name, layer]));
    const problems = [];
    for (const file of sourceFiles(root)) {
        const rel = relative(root, file).split(sep).join("/");
        const own = byName.get(layerOf(rel));
        if (!own) {
            problems.push(`${rel}: lies in no layer (${LAYERS.map((l) => l.name).join(", ")})`);
            continue;
        }
        const lines = readFileSync(file, "utf8").split("\n");
        lines.forEach((line, index) => {
            const match = INCLUDE.exec(line);
            if (!match) return;
            const target = match[1];
            const layer = layerOf(target);
            if (!byName.has(layer)) return;  // generated or third-party headers
            if (layer === own.name || own.may.includes(layer)) return;
            problems.push(`${rel}:${index + 1}: includes ${target} (layer ${own.name} may not include layer ${layer})`);
        });
    }
    return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
    const root = process.argv[2] ?? join(fileURLToPath(new URL("..", import.meta.url)), "src");
    const problems = checkLayers(root);
    for (const problem of problems) console.error(problem);
    if (problems.length) {
        console.error(`${problems.length} include(s) against the layer order`);
        process.exit(1);
    }
    console.log("layers: every include points down");
}
