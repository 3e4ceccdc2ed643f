// The pixel pet's preferences in the window's store.
import { booleanOr, type JsonRecord } from "../../core/values";
import type { SliceCreator } from "../../stores/slice";

export interface PixelPetSlice {
    pixelPetVisible: boolean;
    pixelPetConfig: unknown;
    pixelPetFilePath: string | null;
}

function pixelPetDefaults(): PixelPetSlice {
    return { pixelPetVisible: false, pixelPetConfig: null, pixelPetFilePath: null };
}

export const createPixelPetSlice: SliceCreator<PixelPetSlice> = () => pixelPetDefaults();

export function rehydratePixelPet(stored: JsonRecord): PixelPetSlice {
    const defaults = pixelPetDefaults();
    return {
        pixelPetVisible: booleanOr(stored.pixelPetVisible, defaults.pixelPetVisible),
        pixelPetConfig: stored.pixelPetConfig ?? defaults.pixelPetConfig,
        pixelPetFilePath: typeof stored.pixelPetFilePath === "string" ? stored.pixelPetFilePath : null,
    };
}
