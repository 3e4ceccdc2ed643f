// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { changeInterfaceLanguage, initI18n } from "../../i18n";
import { installBrowserStubs } from "../../testing/browserStubs";
import type { MarketApi } from "./marketApi";
import type { MarketDetail, MarketSkill } from "./marketModel";
import SkillMarketplacePage from "./SkillMarketplacePage";
import { createSkillMarketStore } from "./skillMarketStore";

beforeAll(async () => {
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    initI18n();
    installBrowserStubs();
    await changeInterfaceLanguage("en-US");
});
afterEach(cleanup);

const skill = (repository: string, slug: string, extra: Partial<MarketSkill> = {}): MarketSkill => ({ repository, slug, name: slug, description: "", installs: 12_345, ...extra });

function marketWith(skills: MarketSkill[], detail: (s: MarketSkill) => Promise<MarketDetail>) {
    const api = {
        search: vi.fn<MarketApi["search"]>(async () => ({ skills, limited: false, nextPage: null })),
        summaries: vi.fn<MarketApi["summaries"]>(async () => []),
        detail: vi.fn<MarketApi["detail"]>(detail),
    };
    return { api, market: createSkillMarketStore(api) };
}

describe("SkillMarketplacePage", () => {
    it("cards show the install count in compact form and the placeholder description", async () => {
        const { market } = marketWith([skill("octo/tools", "pdf")], async () => Promise.reject("unused"));
        render(<SkillMarketplacePage isActive market={market} />);
        const card = await screen.findByText("pdf", {}, { timeout: 5_000 });
        const root = card.closest("[data-market-skill]")!;
        expect(root.textContent).toContain("octo/tools · 12.3K installs");
        expect(root.querySelector("[data-market-description]")!.textContent).toBe("From octo/tools. Preview instructions and resources.");
    });

    it("an unproven preview is marked unverified and lists no files; a three-part source gets no command", async () => {
        const shown = skill("git.example.com/group/project", "deploy");
        const { market } = marketWith([shown], async (s) => ({
            skill: { ...s, name: "Deploy", description: "Ships it" },
            content: "---\nname: deploy\n---\n# Steps\n",
            fileCount: 3,
            files: ["SKILL.md", "a", "b"],
            totalBytes: 10,
            sourceUrl: "https://git.example.com/group/project/SKILL.md",
            previewOnly: true,
        }));
        render(<SkillMarketplacePage isActive market={market} />);
        fireEvent.click(await screen.findByText("deploy", {}, { timeout: 5_000 }));
        await waitFor(() => expect(document.querySelector("[data-market-instructions] h1")?.textContent).toBe("Steps"));
        expect(document.querySelector("[data-market-unverified]")).not.toBeNull();
        expect(document.querySelector("[data-market-files]")).toBeNull();
        expect(document.querySelector("[data-market-install-command]")).toBeNull();
        expect(document.querySelector("[data-market-install-command-unavailable]")).not.toBeNull();
        expect(document.querySelector('[data-market-link="source"]')?.getAttribute("href")).toBe("https://git.example.com/group/project/SKILL.md");
        expect(document.querySelector("[data-market-detail-name]")?.textContent).toBe("Deploy");
    });

    it.each([
        ["marketplace_skill_not_found", "Skill not found in the source repository"],
        ["marketplace_skill_ambiguous", "Could not determine the skill content location"],
        ["marketplace_preview_unavailable", "In-app content preview is unavailable for this source"],
        ["Service returned HTTP 500", "Could not load skill details"],
    ])("the detail error %s shows its own text and a refresh that bypasses the cache", async (error, title) => {
        const { api, market } = marketWith([skill("octo/tools", "pdf")], async () => Promise.reject(error));
        render(<SkillMarketplacePage isActive market={market} />);
        fireEvent.click(await screen.findByText("pdf", {}, { timeout: 5_000 }));
        await screen.findByText(title);
        expect(api.detail).toHaveBeenLastCalledWith(expect.objectContaining({ slug: "pdf" }), false);
        await act(async () => fireEvent.click(document.querySelector("[data-market-detail-refresh]")!));
        expect(api.detail).toHaveBeenLastCalledWith(expect.objectContaining({ slug: "pdf" }), true);
        if (error === "Service returned HTTP 500") expect(screen.getByText(error)).toBeTruthy();
    });
});
