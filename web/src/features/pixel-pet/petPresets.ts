// The four built-in characters. Each is plain character JSON, the same shape a character file has,
// so that "load default JSON" and export show exactly what the pet draws.
import { DEFAULT_CHEER_BUBBLES, DEFAULT_WORK_BUBBLES, parsePetConfig, type PetConfig } from "./petConfig";

export const PET_PRESET_IDS = ["hero", "cat", "bot", "daimao"] as const;
export type PetPresetId = (typeof PET_PRESET_IDS)[number];
export const DEFAULT_PET_PRESET: PetPresetId = "hero";

type Raw = Record<string, unknown>;

const behavior = (extra: Raw = {}): Raw => ({ cheerBubbles: DEFAULT_CHEER_BUBBLES, workBubbles: DEFAULT_WORK_BUBBLES, ...extra });

// Red cap hero: cap R, skin S, eyes K, shirt B, trousers N, shoes W.
const HERO_HEAD = ["...RRRRR....", "..RRRRRRRR..", "..SSKSSKS...", "..SSSSSSS...", "...SSSSS...."];
const HERO: Raw = {
    id: "hero",
    name: "Red Cap Hero",
    pixelSize: 2,
    palette: { R: "#d93a32", S: "#f5c9a0", K: "#172033", B: "#2f6fd6", N: "#3b3b58", W: "#5a3620" },
    frames: {
        idle: [
            [...HERO_HEAD, "..BBBBBBB...", ".SBBBBBBBS..", "..BBBBBBB...", "..NNN.NNN...", "..WWW.WWW..."],
            [...HERO_HEAD, "..BBBBBBB...", ".SBBBBBBBS..", "..BBBBBBB...", "..NNN.NNN...", ".WWWW.WWWW.."],
        ],
        walk: [
            [...HERO_HEAD, "..BBBBBBB...", ".SBBBBBBB...", "..BBBBBBBS..", "..NN...NN...", ".WWW...WWW.."],
            [...HERO_HEAD, "..BBBBBBB...", "..BBBBBBBS..", ".SBBBBBBB...", "...NNNNN....", "...WW.WW...."],
        ],
        jump: [[...HERO_HEAD, "S.BBBBBBB.S.", ".SBBBBBBBS..", "..BBBBBBB...", ".NN.....NN..", "WW.......WW."]],
        sleep: [["............", "............", "...RRRRR....", "..RRRRRRRR..", "..SSKKSKK...", "..SSSSSSS...", "..BBBBBBB...", ".SBBBBBBBS..", "..NNNNNNN...", "..WWWWWWW..."]],
        celebrate: [
            [...HERO_HEAD, "S.BBBBBBB.S.", ".SBBBBBBBS..", "..BBBBBBB...", "..NNN.NNN...", "..WWW.WWW..."],
            [...HERO_HEAD, "..BBBBBBB...", "SSBBBBBBBSS.", "..BBBBBBB...", "..NNN.NNN...", "..WWW.WWW..."],
        ],
    },
    behavior: behavior(),
};

// Ginger cat: fur O, stripes D, eyes K, nose P, belly L.
const CAT: Raw = {
    id: "cat",
    name: "Pixel Ginger Cat",
    pixelSize: 2,
    palette: { O: "#f08a24", D: "#b85a12", K: "#172033", P: "#f27c9a", L: "#fde3c2" },
    frames: {
        idle: [
            ["O...O.......", "OO.OO.......", "OOOOO.......", "OKOKO......O", "OOPOO.....OO", ".OOOOOOOOOO.", ".OLLODODOOO.", ".OLLOOOOOOO.", ".OO.OO.OO.O."],
            ["O...O.......", "OO.OO.......", "OOOOO......O", "OKOKO.....OO", "OOPOO.....O.", ".OOOOOOOOOO.", ".OLLODODOOO.", ".OLLOOOOOOO.", ".OO.OO.OO.O."],
        ],
        walk: [
            [".......O...O", ".......OO.OO", ".......OOOOO", "O......OKOKO", "OO.....OOPOO", ".OOOOOOOOOO.", ".OOODODOLLO.", ".OOOOOOOLLO.", "OO..O..OO..O"],
            [".......O...O", ".......OO.OO", ".......OOOOO", ".O.....OKOKO", "OO.....OOPOO", ".OOOOOOOOOO.", ".OOODODOLLO.", ".OOOOOOOLLO.", ".OO..OO..OO."],
        ],
        sleep: [["............", "............", "............", "............", ".......O...O", "OOO....OOOOO", "O.OOOOOOKOKO", "OOOODODOOPOO", ".OOOOOOOOOO."]],
    },
    behavior: behavior(),
};

// The robot: body G, dark H, eye light Y, antenna A.
const BOT: Raw = {
    id: "bot",
    name: "Bender",
    pixelSize: 2,
    palette: { G: "#9aa7b4", H: "#4b5563", Y: "#ffe14d", A: "#e04848" },
    frames: {
        idle: [
            ["....A.....", "....H.....", "..GGGGGG..", "..GHHHHG..", "..GYHHYG..", "..GGGGGG..", "..HGGGGH..", ".GGGGGGGG.", ".G.GGGG.G.", "...H..H...", "..HH..HH.."],
            ["....A.....", "....H.....", "..GGGGGG..", "..GHHHHG..", "..GHHHHG..", "..GGGGGG..", "..HGGGGH..", ".GGGGGGGG.", ".G.GGGG.G.", "...H..H...", "..HH..HH.."],
        ],
        walk: [
            ["....A.....", "....H.....", "..GGGGGG..", "..GHHHHG..", "..GHHYHY..", "..GGGGGG..", "..HGGGGH..", ".GGGGGGGG.", "...GGGG.G.", "..H....H..", ".HH....HH."],
            ["....A.....", "....H.....", "..GGGGGG..", "..GHHHHG..", "..GHHYHY..", "..GGGGGG..", "..HGGGGH..", ".GGGGGGGG.", ".G.GGGG...", "....HH....", "...HHHH..."],
        ],
    },
    behavior: behavior(),
};

// Daimao: a round cat-bear; fur W, outline K, cheeks P, ear tips E.
const DAIMAO: Raw = {
    id: "daimao",
    name: "Daimao",
    pixelSize: 2,
    palette: { W: "#f4efe6", K: "#2b2520", P: "#f3a3b5", E: "#7a5c4a" },
    frames: {
        idle: [
            [".EK....KE.", ".KWK..KWK.", "KWWWKKWWWK", "KWKWWWWKWK", "KPWWKKWWPK", "KWWWWWWWWK", ".KWWWWWWK.", ".KWWWWWWK.", "..KK..KK.."],
            ["..........", ".EK....KE.", ".KWK..KWK.", "KWWWKKWWWK", "KWKWWWWKWK", "KPWWKKWWPK", "KWWWWWWWWK", ".KWWWWWWK.", "..KK..KK.."],
        ],
        walk: [
            [".EK....KE.", ".KWK..KWK.", "KWWWKKWWWK", "KWWWKWWWKW", "KWWPWKKWPK", "KWWWWWWWWK", ".KWWWWWWK.", ".KWWWWWWK.", ".KK....KK."],
            [".EK....KE.", ".KWK..KWK.", "KWWWKKWWWK", "KWWWKWWWKW", "KWWPWKKWPK", "KWWWWWWWWK", ".KWWWWWWK.", ".KWWWWWWK.", "...KKKK..."],
        ],
    },
    behavior: behavior(),
};

const RAW: Record<PetPresetId, Raw> = { hero: HERO, cat: CAT, bot: BOT, daimao: DAIMAO };

/** A preset's character JSON (a fresh copy), with the pixel size asked for when given. */
export function presetJson(id: PetPresetId, pixelSize?: number): Raw {
    const copy = structuredClone(RAW[id]);
    if (pixelSize !== undefined) copy.pixelSize = pixelSize;
    return copy;
}

/** A preset as the pet draws it. */
export function presetConfig(id: PetPresetId): PetConfig {
    const config = parsePetConfig(RAW[id]);
    if (config === null) throw new Error(`built-in pet ${id} is invalid`);
    return config;
}

export function isPresetId(value: unknown): value is PetPresetId {
    return typeof value === "string" && (PET_PRESET_IDS as readonly string[]).includes(value);
}

/**
 * The figure a stored value stands for: a valid character, or the default figure. A stored value
 * naming a built-in id draws the built-in; a retired built-in (an id with no figure here but stored
 * without frames) falls back to the default.
 */
export function resolvePetConfig(stored: unknown): PetConfig {
    if (typeof stored === "string") return presetConfig(isPresetId(stored) ? stored : DEFAULT_PET_PRESET);
    return parsePetConfig(stored) ?? presetConfig(DEFAULT_PET_PRESET);
}
