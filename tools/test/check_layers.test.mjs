// The include-rule check, on a small tree of its own: it must catch an upward include, whatever the
// spacing of the directive, and let downward, same-layer and cross-feature includes pass.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { checkLayers, LAYERS } from "../check_layers.mjs";

const fixture = fileURLToPath(new URL("./layers_fixture/src", import.meta.url));

test("upward includes and files outside every layer are reported, nothing else", () => {
    assert.deepEqual(checkLayers(fixture), [
        "core/text.hpp:6: includes host/app.hpp (layer core may not include layer host)",
        "features/git/git_status.cpp:4: includes app/setup.hpp (layer features may not include layer app)",
        "stray/thing.cpp: lies in no layer (core, platform, database, network, host, ipc, agents, terminal, features, app)",
    ]);
});

test("a layer may only include layers below it, so the order has no cycle", () => {
    LAYERS.forEach((layer, index) => {
        const below = LAYERS.slice(0, index).map((l) => l.name);
        for (const name of layer.may) assert.ok(below.includes(name), `${layer.name} may include ${name}`);
    });
});

test("the back end's own tree has no upward include", () => {
    assert.deepEqual(checkLayers(fileURLToPath(new URL("../../src", import.meta.url))), []);
});
