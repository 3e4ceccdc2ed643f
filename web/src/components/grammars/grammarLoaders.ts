// The grammars the editor and the Markdown preview can load: one chunk per language, loaded on
// first use. Only these are bundled, so the page carries a few dozen grammar files, not hundreds.
import { createHighlighterCore, type HighlighterCore } from "shiki/core";
import { createJavaScriptRegexEngine } from "shiki/engine/javascript";

type GrammarModule = { default: unknown };

const LOADERS: Record<string, () => Promise<GrammarModule>> = {
    "markdown": () => import("@shikijs/langs/markdown"),
    "rst": () => import("@shikijs/langs/rst"),
    "asciidoc": () => import("@shikijs/langs/asciidoc"),
    "json": () => import("@shikijs/langs/json"),
    "jsonc": () => import("@shikijs/langs/jsonc"),
    "jsonl": () => import("@shikijs/langs/jsonl"),
    "javascript": () => import("@shikijs/langs/javascript"),
    "jsx": () => import("@shikijs/langs/jsx"),
    "typescript": () => import("@shikijs/langs/typescript"),
    "tsx": () => import("@shikijs/langs/tsx"),
    "vue": () => import("@shikijs/langs/vue"),
    "svelte": () => import("@shikijs/langs/svelte"),
    "astro": () => import("@shikijs/langs/astro"),
    "rust": () => import("@shikijs/langs/rust"),
    "css": () => import("@shikijs/langs/css"),
    "scss": () => import("@shikijs/langs/scss"),
    "sass": () => import("@shikijs/langs/sass"),
    "less": () => import("@shikijs/langs/less"),
    "stylus": () => import("@shikijs/langs/stylus"),
    "html": () => import("@shikijs/langs/html"),
    "xml": () => import("@shikijs/langs/xml"),
    "erb": () => import("@shikijs/langs/erb"),
    "handlebars": () => import("@shikijs/langs/handlebars"),
    "twig": () => import("@shikijs/langs/twig"),
    "liquid": () => import("@shikijs/langs/liquid"),
    "php": () => import("@shikijs/langs/php"),
    "razor": () => import("@shikijs/langs/razor"),
    "yaml": () => import("@shikijs/langs/yaml"),
    "toml": () => import("@shikijs/langs/toml"),
    "properties": () => import("@shikijs/langs/properties"),
    "ini": () => import("@shikijs/langs/ini"),
    "dotenv": () => import("@shikijs/langs/dotenv"),
    "shellscript": () => import("@shikijs/langs/shellscript"),
    "fish": () => import("@shikijs/langs/fish"),
    "powershell": () => import("@shikijs/langs/powershell"),
    "bat": () => import("@shikijs/langs/bat"),
    "log": () => import("@shikijs/langs/log"),
    "csv": () => import("@shikijs/langs/csv"),
    "tsv": () => import("@shikijs/langs/tsv"),
    "sql": () => import("@shikijs/langs/sql"),
    "python": () => import("@shikijs/langs/python"),
    "java": () => import("@shikijs/langs/java"),
    "kotlin": () => import("@shikijs/langs/kotlin"),
    "groovy": () => import("@shikijs/langs/groovy"),
    "scala": () => import("@shikijs/langs/scala"),
    "go": () => import("@shikijs/langs/go"),
    "c": () => import("@shikijs/langs/c"),
    "cpp": () => import("@shikijs/langs/cpp"),
    "csharp": () => import("@shikijs/langs/csharp"),
    "fsharp": () => import("@shikijs/langs/fsharp"),
    "vb": () => import("@shikijs/langs/vb"),
    "swift": () => import("@shikijs/langs/swift"),
    "objective-c": () => import("@shikijs/langs/objective-c"),
    "objective-cpp": () => import("@shikijs/langs/objective-cpp"),
    "ruby": () => import("@shikijs/langs/ruby"),
    "perl": () => import("@shikijs/langs/perl"),
    "lua": () => import("@shikijs/langs/lua"),
    "r": () => import("@shikijs/langs/r"),
    "dart": () => import("@shikijs/langs/dart"),
    "elixir": () => import("@shikijs/langs/elixir"),
    "erlang": () => import("@shikijs/langs/erlang"),
    "clojure": () => import("@shikijs/langs/clojure"),
    "haskell": () => import("@shikijs/langs/haskell"),
    "julia": () => import("@shikijs/langs/julia"),
    "nim": () => import("@shikijs/langs/nim"),
    "zig": () => import("@shikijs/langs/zig"),
    "solidity": () => import("@shikijs/langs/solidity"),
    "diff": () => import("@shikijs/langs/diff"),
    "docker": () => import("@shikijs/langs/docker"),
    "make": () => import("@shikijs/langs/make"),
    "cmake": () => import("@shikijs/langs/cmake"),
    "mermaid": () => import("@shikijs/langs/mermaid"),
};

const ALIASES: Record<string, string> = {
    js: "javascript", mjs: "javascript", cjs: "javascript", ts: "typescript", mts: "typescript", cts: "typescript", md: "markdown",
    bash: "shellscript", zsh: "shellscript", shell: "shellscript", sh: "shellscript", console: "shellscript", ps1: "powershell", ps: "powershell",
    py: "python", rb: "ruby", rs: "rust", yml: "yaml", htm: "html", xhtml: "html", "c++": "cpp", cs: "csharp", "c#": "csharp", "f#": "fsharp",
    kt: "kotlin", kts: "kotlin", golang: "go", dockerfile: "docker", makefile: "make", patch: "diff", objc: "objective-c", pl: "perl", ex: "elixir",
    erl: "erlang", clj: "clojure", hs: "haskell", jl: "julia", sol: "solidity", batch: "bat", cmd: "bat", env: "dotenv", hbs: "handlebars",
};

/** The grammar id for a name or alias, or null when none is bundled. */
export function grammarId(name: string): string | null {
    const lower = name.toLowerCase();
    const id = ALIASES[lower] ?? lower;
    return Object.hasOwn(LOADERS, id) ? id : null;
}

let highlighter: Promise<HighlighterCore> | null = null;

/** The grammar of a language, loaded on first use; null when none is bundled. */
export async function loadGrammar(name: string): Promise<unknown | null> {
    const id = grammarId(name);
    if (id === null) return null;
    highlighter ??= createHighlighterCore({ themes: [], langs: [], engine: createJavaScriptRegexEngine({ forgiving: true }) });
    const core = await highlighter;
    if (!core.getLoadedLanguages().includes(id)) await core.loadLanguage((await LOADERS[id]()).default as never);
    return core.getLanguage(id);
}
