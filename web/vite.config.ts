import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

/** The main page's code (every window but the voice ones) is fetched beside the root module rather
 * than after it has run: a modulepreload link for that chunk and the chunks it imports. */
function preloadMainPage(): Plugin {
    const page = "/src/pages/main/MainWindow.tsx";
    return {
        name: "mivora-preload-main-page",
        apply: "build",
        transformIndexHtml: {
            order: "post",
            handler(html, context) {
                const bundle = context.bundle;
                if (bundle === undefined) return html;
                const chunks = Object.values(bundle).flatMap((output) => (output.type === "chunk" ? [output] : []));
                const main = chunks.find((chunk) => chunk.facadeModuleId?.endsWith(page));
                if (main === undefined) throw new Error(`no chunk for ${page}`);
                const files = [main.fileName, ...main.imports].filter((file) => !html.includes(`/${file}"`));
                return files.map((file) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` }, injectTo: "head" as const }));
            },
        },
    };
}

export default defineConfig({
    plugins: [react(), preloadMainPage()],
    build: {
        outDir: "dist",
        emptyOutDir: true,
        // The interface is embedded in the executable: keep the bundle free of source maps.
        sourcemap: false,
    },
    test: {
        include: ["src/**/*.test.ts", "src/**/*.test.tsx", "test/**/*.test.mjs"],
        environment: "node",
        // Generous: on a machine busy with a parallel build a test that takes 1 s quiet takes 10.
        testTimeout: 30_000,
    },
});
