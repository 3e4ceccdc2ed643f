// scripts/check-node, which scripts/setup runs before it uses node: which versions are enough (as
// node and apt print them), and what it says about the node it finds on PATH.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../scripts/check-node");

function run(args, { PATH }) {
    return spawnSync("/bin/bash", [script, ...args], { encoding: "utf8", env: { PATH } });
}

/** A folder holding a stand-in `node` that prints `version`, and `npm` when asked for. */
function fakeTools({ version, npm = true }) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mivora-check-node-"));
    if (version !== null) {
        fs.writeFileSync(path.join(dir, "node"), `#!/bin/sh\necho ${version}\n`, { mode: 0o755 });
    }
    if (npm) fs.writeFileSync(path.join(dir, "npm"), "#!/bin/sh\n", { mode: 0o755 });
    return dir;
}

test("tells versions that are enough from those that are not", () => {
    const cases = [
        ["v20.19.0", true],
        ["v20.20.2", true],
        ["v20.18.3", false],
        ["v21.7.3", false],
        ["v22.11.0", false],
        ["v22.12.0", true],
        ["v24.1.0", true],
        ["v18.19.0", false],
        ["18.20.4+dfsg-1~deb12u3", false], // Debian 12's own, as apt prints it
        ["20.20.2-1nodesource1+repack1", true],
        ["1:22.12.0-1", true], // with an epoch
        ["(none)", false], // apt has no candidate
        ["", false],
    ];
    for (const [version, enough] of cases) {
        assert.equal(run(["--version", version], { PATH: "/usr/bin:/bin" }).status, enough ? 0 : 1, version);
    }
});

test("stops with what is needed when the node on PATH is too old, missing or without npm", () => {
    const cases = [
        { tools: { version: "v18.19.0" }, says: /needs Node\.js 20\.19 or newer.*found node v18\.19\.0 at \S+\/node/ },
        { tools: { version: null, npm: false }, says: /no node on PATH; the web interface needs Node\.js 20\.19 or newer/ },
        { tools: { version: "v20.19.1", npm: false }, says: /node v20\.19\.1 has no npm/ },
    ];
    for (const { tools, says } of cases) {
        const dir = fakeTools(tools);
        try {
            const result = run([], { PATH: dir });
            assert.equal(result.status, 1, JSON.stringify(tools));
            assert.match(result.stderr, says);
            assert.match(result.stderr, /run scripts\/setup again/);
            assert.equal(run(["--quiet"], { PATH: dir }).stderr, "");
        } finally {
            fs.rmSync(dir, { recursive: true, force: true });
        }
    }
});

test("passes quietly with a new enough node and npm", () => {
    const dir = fakeTools({ version: "v22.12.0" });
    try {
        const result = run([], { PATH: dir });
        assert.equal(result.status, 0);
        assert.equal(result.stderr, "");
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
});
