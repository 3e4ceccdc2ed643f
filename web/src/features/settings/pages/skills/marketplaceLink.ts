// The skills page's way to the skill marketplace tab: a window event the main window answers by
// opening its single marketplace tab.
export const OPEN_SKILL_MARKETPLACE_EVENT = "mivora:open-skill-marketplace";

export function openSkillMarketplace(target: EventTarget = window): void {
    target.dispatchEvent(new Event(OPEN_SKILL_MARKETPLACE_EVENT));
}
