import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
    plugins: [react()],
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
