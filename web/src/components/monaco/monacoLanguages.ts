// Which grammar a file is edited with, by its name: the grammar's id (as the tokeniser knows it)
// and the name the status bar shows. Files no grammar covers are plain text.

export interface EditorLanguage {
    id: string;
    /** The first alias: what the status bar shows. */
    alias: string;
}

const LANGUAGES: Record<string, [alias: string, extensions: string[], fileNames?: string[]]> = {
    markdown: ["Markdown", ["md", "markdown"]],
    rst: ["reStructuredText", ["rst"]],
    asciidoc: ["AsciiDoc", ["adoc"]],
    json: ["JSON", ["json", "json5"]],
    jsonc: ["JSON with Comments", ["jsonc"]],
    jsonl: ["JSON Lines", ["ndjson"]],
    javascript: ["JavaScript", ["js", "mjs", "cjs"]],
    jsx: ["JavaScript JSX", ["jsx"]],
    typescript: ["TypeScript", ["ts", "mts", "cts"]],
    tsx: ["TypeScript JSX", ["tsx"]],
    vue: ["Vue", ["vue"]],
    svelte: ["Svelte", ["svelte"]],
    astro: ["Astro", ["astro"]],
    rust: ["Rust", ["rs"]],
    css: ["CSS", ["css"]],
    scss: ["SCSS", ["scss"]],
    sass: ["Sass", ["sass"]],
    less: ["Less", ["less"]],
    stylus: ["Stylus", ["styl"]],
    html: ["HTML", ["html", "htm", "xhtml"]],
    xml: ["XML", ["xml", "xsd", "xsl", "xslt", "tld", "tagx"]],
    erb: ["ERB", ["erb"]],
    handlebars: ["Handlebars", ["hbs", "handlebars", "mustache"]],
    twig: ["Twig", ["twig"]],
    liquid: ["Liquid", ["liquid"]],
    php: ["PHP", ["php", "phtml"]],
    razor: ["Razor", ["cshtml", "razor"]],
    yaml: ["YAML", ["yml", "yaml"]],
    toml: ["TOML", ["toml"]],
    properties: ["Properties", ["properties"]],
    ini: ["INI", ["ini", "conf", "cfg"]],
    dotenv: ["dotEnv", ["env"], [".env"]],
    shellscript: ["Shell", ["sh", "bash", "zsh"]],
    fish: ["Fish", ["fish"]],
    powershell: ["PowerShell", ["ps1", "psm1", "psd1"]],
    bat: ["Batch", ["bat", "cmd"]],
    log: ["Log", ["log"]],
    csv: ["CSV", ["csv"]],
    tsv: ["TSV", ["tsv"]],
    sql: ["SQL", ["sql"]],
    python: ["Python", ["py", "pyw", "pyi"]],
    java: ["Java", ["java"]],
    kotlin: ["Kotlin", ["kt", "kts"]],
    groovy: ["Groovy", ["groovy", "gradle"]],
    scala: ["Scala", ["scala"]],
    go: ["Go", ["go"]],
    c: ["C", ["c", "h"]],
    cpp: ["C++", ["cc", "cp", "cpp", "cxx", "hh", "hpp", "hxx"]],
    csharp: ["C#", ["cs"]],
    fsharp: ["F#", ["fs", "fsx"]],
    vb: ["Visual Basic", ["vb"]],
    swift: ["Swift", ["swift"]],
    "objective-c": ["Objective-C", ["m"]],
    "objective-cpp": ["Objective-C++", ["mm"]],
    ruby: ["Ruby", ["rb", "rake", "gemspec"]],
    perl: ["Perl", ["pl", "pm"]],
    lua: ["Lua", ["lua"]],
    r: ["R", ["r"]],
    dart: ["Dart", ["dart"]],
    elixir: ["Elixir", ["ex", "exs"]],
    erlang: ["Erlang", ["erl", "hrl"]],
    clojure: ["Clojure", ["clj", "cljs", "cljc", "edn"]],
    haskell: ["Haskell", ["hs", "lhs"]],
    julia: ["Julia", ["jl"]],
    nim: ["Nim", ["nim"]],
    zig: ["Zig", ["zig"]],
    solidity: ["Solidity", ["sol"]],
    diff: ["Diff", ["diff", "patch"]],
    docker: ["Dockerfile", [], ["dockerfile"]],
    make: ["Makefile", ["mk"], ["makefile", "gnumakefile"]],
    cmake: ["CMake", ["cmake"], ["cmakelists.txt"]],
};

const PLAIN: EditorLanguage = { id: "plaintext", alias: "Plain Text" };

const byExtension = new Map<string, EditorLanguage>();
const byFileName = new Map<string, EditorLanguage>();
for (const [id, [alias, extensions, fileNames]] of Object.entries(LANGUAGES)) {
    for (const extension of extensions) byExtension.set(extension, { id, alias });
    for (const name of fileNames ?? []) byFileName.set(name, { id, alias });
}

/** The grammar for a file path (either separator); plain text when none fits. */
export function editorLanguageForPath(path: string): EditorLanguage {
    const name = (path.split(/[\\/]/).pop() ?? "").toLowerCase();
    const named = byFileName.get(name);
    if (named !== undefined) return named;
    const dot = name.lastIndexOf(".");
    if (dot <= 0 && !name.startsWith(".")) return PLAIN;
    return byExtension.get(name.slice(dot + 1)) ?? PLAIN;
}

/** Every grammar the editor registers: id, aliases and extensions. */
export function editorLanguageRegistrations(): Array<{ id: string; aliases: string[]; extensions: string[]; filenames: string[] }> {
    return Object.entries(LANGUAGES).map(([id, [alias, extensions, fileNames]]) => ({
        id,
        aliases: [alias, id],
        extensions: extensions.map((extension) => `.${extension}`),
        filenames: fileNames ?? [],
    }));
}
