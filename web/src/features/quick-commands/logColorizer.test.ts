import { describe, expect, it } from "vitest";
import { colorizeLogLine, ColorizingOutput, RunnerLogColorizer, type ColorizerTimers } from "./logColorizer";

const red = (s: string) => `\u001b[31m${s}\u001b[39m`;

describe("log line colours", () => {
    it("colours levels, exceptions, SQL prefixes and mapper housekeeping", () => {
        const cases: [string, string][] = [
            ["2026-03-04 10:11:12.345 [main] WARN  c.e.App - slow", `\u001b[33m2026-03-04 10:11:12.345 [main] WARN  c.e.App - slow\u001b[39m`],
            ["ERROR: boom", red("ERROR: boom")],
            ["[info] started", `\u001b[34m[info] started\u001b[39m`],
            ["12-Mar-2026 08:00:00 [a] [b] DEBUG x", `\u001b[36m12-Mar-2026 08:00:00 [a] [b] DEBUG x\u001b[39m`],
            ["2026-03-04T10:11:12Z 错误 失败", red("2026-03-04T10:11:12Z 错误 失败")],
            ["java.lang.IllegalStateException: bad", red("java.lang.IllegalStateException: bad")],
            ["    Caused by: x", red("    Caused by: x")],
            ["==>  Preparing: SELECT 1", `\u001b[34m==>  Preparing:\u001b[39m SELECT 1`],
            ["<==      Total: 3", `\u001b[32m<==      Total:\u001b[39m 3`],
            ["JDBC Connection [x] will not be managed", `\u001b[90mJDBC Connection [x] will not be managed\u001b[39m`],
            ["INFORMATION is not a level", "INFORMATION is not a level"],
            ["plain output", "plain output"],
        ];
        for (const [line, expected] of cases) expect(colorizeLogLine(line), line).toBe(expected);
    });
});

// The rules written as regular expressions, to check the hand-written reading against.
const REFERENCE = (() => {
    const DATE = String.raw`(?:\d{4}-\d{2}-\d{2}|\d{1,2}-[A-Za-z]{3}-\d{4}|\d{1,2}/\d{1,2}/\d{4})`;
    const TIME = String.raw`\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?`;
    const LEVELS = "ERROR|FATAL|SEVERE|严重|错误|WARNING|WARN|警告|INFO|信息|TRACE|DEBUG";
    const level = new RegExp(String.raw`^\s*(?:${DATE}(?:T|\s+))?(?:${TIME}\s*)?(?:\[[^\]\n]{0,80}\]\s*){0,3}\[?(${LEVELS})\]?(?:$|\s|:)`, "i");
    const exception = /^\s*(?:Caused by:|Suppressed:|Exception in thread|(?:[\w$]+\.)*[\w$]*(?:Exception|Error)(?::|$))/;
    const sql = /^(\s*(?:==>|<==)\s*(Preparing|Parameters|Columns|Row|Total|Updates):)/;
    const housekeeping =
        /^(?:Creating a new SqlSession|Registering transaction synchronization for SqlSession|(?:Closing (?:non transactional|transactional)|Releasing transactional) SqlSession|Transaction synchronization (?:closing|committing|deregistering) SqlSession|(?:Fetched SqlSession|SqlSession|JDBC Connection) \[)/;
    const colours: Record<string, number> = { ERROR: 31, FATAL: 31, SEVERE: 31, 严重: 31, 错误: 31, WARNING: 33, WARN: 33, 警告: 33, INFO: 34, 信息: 34, TRACE: 36, DEBUG: 36 };
    return (line: string): string => {
        const head = line.slice(0, 512);
        const found = level.exec(head);
        if (found) return `\u001b[${colours[found[1]!.toUpperCase()]}m${line}\u001b[39m`;
        if (exception.test(head)) return red(line);
        const prefix = sql.exec(head);
        if (prefix) return `\u001b[${prefix[2] === "Preparing" ? 34 : prefix[2] === "Parameters" || prefix[2] === "Columns" ? 36 : 32}m${prefix[1]}\u001b[39m${line.slice(prefix[1]!.length)}`;
        if (housekeeping.test(head)) return `\u001b[90m${line}\u001b[39m`;
        return line;
    };
})();

describe("the colour rules", () => {
    it("read lines as the rules' regular expressions do", () => {
        const heads = ["", "  ", "\t", "2026-03-04 ", "2026-03-04T", "2026-3-04 ", "1-Mar-2026 ", "12/3/2026  ", "12/3/26 ", "2026-03-04"];
        const times = ["", "10:11:12 ", "1:02:03.456 ", "10:11:12,5Z ", "10:11:12+0100 ", "10:11:12-01:00\t", "10:11 ", "10:11:12.x "];
        const groups = ["", "[main] ", "[a] [b] ", "[a][b][c] ", "[a] [b] [c] [d] ", `[${"x".repeat(80)}] `, `[${"x".repeat(81)}] `, "[unclosed "];
        const levels = ["WARN", "warn", "Warning", "WARNING", "[ERROR]", "[error]:", "INFO:", "INFORMATION", "DEBUGGER", "trace", "Fatal", "severe", "严重", "错误", "警告", "信息", "[WARN]x", "WARN]"];
        const tails = ["", " rest", ":x", "\tx", "\u00a0x"];
        const lines: string[] = [];
        for (const head of heads) for (const time of times) for (const group of groups) for (const level of levels) lines.push(head + time + group + level + tails[lines.length % tails.length]);
        lines.push(
            "java.lang.IllegalStateException: x",
            "IllegalStateException",
            "a..Error: x",
            ".Error: x",
            "com.x.Error",
            "com.x.Errors: x",
            "my$pkg.Some_Exception:",
            "  Caused by: y",
            "Suppressed: z",
            "Exception in thread \"main\"",
            "SomeException here",
            "==>  Preparing: SELECT 1",
            "  <== Total: 2",
            "==>Parameters:1",
            "==> Columns : x",
            "<==    Row: 1",
            "<== Updates: 1",
            "==> Preparing",
            "Creating a new SqlSession",
            "Closing non transactional SqlSession [x]",
            "Closing transactional SqlSession",
            "Releasing transactional SqlSession [y]",
            "Transaction synchronization committing SqlSession [z]",
            "Fetched SqlSession [a]",
            "SqlSession [b]",
            "SqlSession b",
            "JDBC Connection [c] will not be managed",
            " JDBC Connection [c]",
            `${" ".repeat(600)}ERROR late`,
            `${"x".repeat(505)} ERROR`,
            "plain text",
        );
        const differing = lines.filter((line) => colorizeLogLine(line) !== REFERENCE(line));
        expect(differing).toEqual([]);
        expect(lines.length).toBeGreaterThan(10_000);
    });
});

class ManualTimers implements ColorizerTimers {
    callbacks = new Map<number, () => void>();
    private next = 0;
    set(callback: () => void): unknown {
        this.callbacks.set(++this.next, callback);
        return this.next;
    }
    clear(handle: unknown): void {
        this.callbacks.delete(handle as number);
    }
    fire(): void {
        const pending = [...this.callbacks.values()];
        this.callbacks.clear();
        for (const callback of pending) callback();
    }
}

function colorizer() {
    const out: string[] = [];
    const timers = new ManualTimers();
    return { c: new RunnerLogColorizer((text) => out.push(text), timers), out, timers };
}

describe("the streaming colouriser", () => {
    it("colours whole plain lines across chunks and keeps their endings", () => {
        const { c, out } = colorizer();
        c.write("ERR");
        c.write("OR one\r\nplain\n");
        expect(out.join("")).toBe(`${red("ERROR one")}\r\nplain\n`);
    });

    it("leaves lines with escapes, active attributes, the alternate screen and bare returns alone", () => {
        const { c, out } = colorizer();
        const input = [
            "\u001b[32mERROR already coloured\u001b[0m\n",
            "\u001b[1m\n",
            "ERROR while bold\n",
            "\u001b[0m\n",
            "ERROR after reset\n",
            "ERROR 50%\rERROR 100%\n",
            "\u001b[?1049h\n",
            "ERROR in a full-screen program\n",
            "\u001b[?1049l\n",
            "ERROR\u0007bell\n",
        ].join("");
        c.write(input);
        const expected = input.replace("ERROR after reset\n", `${red("ERROR after reset")}\n`);
        expect(out.join("")).toBe(expected);
    });

    it("passes an unfinished line on after quiet, or at once at 16 KiB", () => {
        const { c, out, timers } = colorizer();
        c.write("$ prompt ");
        expect(out).toEqual([]);
        timers.fire();
        expect(out).toEqual(["$ prompt "]);
        c.write("x".repeat(16 * 1024));
        expect(out.at(-1)).toHaveLength(16 * 1024);
    });

    it("follows escape sequences, attributes and cuts across pieces", () => {
        // Each case: the pieces written (a null piece is 32 ms of quiet), and the text handed on.
        const cases: [string, (string | null)[], string][] = [
            ["a sequence cut by quiet stays whole", ["\u001b[3", null, "1mERROR x\n", "ERROR while red\n"], "\u001b[31mERROR x\nERROR while red\n"],
            ["a foreground reset lets colouring resume", ["\u001b[31mred\u001b[39m\n", "ERROR y\n"], `\u001b[31mred\u001b[39m\n${red("ERROR y")}\n`],
            ["a 256-colour code is not read as bold or blink", ["\u001b[38;5;1mx\u001b[39m\n", "ERROR z\n"], `\u001b[38;5;1mx\u001b[39m\n${red("ERROR z")}\n`],
            ["a background stays on until it is reset", ["\u001b[41mx\u001b[39m\n", "ERROR a\n", "\u001b[49m\n", "ERROR b\n"], `\u001b[41mx\u001b[39m\nERROR a\n\u001b[49m\n${red("ERROR b")}\n`],
            ["a title sequence split over pieces", ["\u001b]0;ERROR ti", "tle\u0007\n", "ERROR c\n"], `\u001b]0;ERROR title\u0007\n${red("ERROR c")}\n`],
            ["the rest of a line passed on after quiet is not coloured", ["2026-01-01 ", null, "ERROR late\n", "ERROR d\n"], `2026-01-01 ERROR late\n${red("ERROR d")}\n`],
            ["a line cut at 16 KiB is not coloured afterwards", ["x".repeat(16 * 1024), "ERROR tail\n"], `${"x".repeat(16 * 1024)}ERROR tail\n`],
        ];
        for (const [name, pieces, expected] of cases) {
            const { c, out, timers } = colorizer();
            for (const piece of pieces) {
                if (piece === null) timers.fire();
                else c.write(piece);
            }
            timers.fire();
            expect(out.join(""), name).toBe(expected);
        }
    });

    it("passes everything unchanged while off, and resumes at the next line", () => {
        const { c, out } = colorizer();
        c.enabled = false;
        c.write("ERROR off\n\u001b[1mbold");
        c.enabled = true;
        c.write("\u001b[0m\nERROR on\n");
        expect(out.join("")).toBe(`ERROR off\n\u001b[1mbold\u001b[0m\n${red("ERROR on")}\n`);
    });
});

describe("the colouring output stage", () => {
    it("acknowledges every write once, held ones with the text that carries them", () => {
        const timers = new ManualTimers();
        const handed: { text: string; done: () => void }[] = [];
        const stage = new ColorizingOutput((text, done) => handed.push({ text, done }), timers);
        const acked: string[] = [];
        // Hands on what came so far, parsed in order: the completions run.
        const parseAll = () => {
            const text = handed.map((h) => h.text).join("");
            for (const h of handed.splice(0)) h.done();
            return text;
        };
        stage.write("ERR", () => acked.push("1"));
        expect(handed).toEqual([]);
        stage.write("OR one\nplain\nrest", () => acked.push("2"));
        expect(parseAll()).toBe(`${red("ERROR one")}\nplain\n`);
        expect(acked).toEqual(["1", "2"]);
        stage.write(" more", () => acked.push("3"));
        timers.fire();
        expect(parseAll()).toBe("rest more");
        expect(acked).toEqual(["1", "2", "3"]);
        stage.write("held", () => acked.push("4"));
        stage.dispose();
        expect(acked).toEqual(["1", "2", "3", "4"]);
        expect(handed).toEqual([]);
    });
});
