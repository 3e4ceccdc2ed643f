// The main window's watch of the linked character file: while a file is linked, it is read again
// 1 s after each read ends, and a valid change replaces the figure.
import { useEffect } from "react";
import { appStore, useAppStore } from "../../app/appStores";
import { watchPetFile } from "./petFile";
import { petFileIo } from "./petFileIo";

export function usePetFileWatch(enabled: boolean): void {
    const path = useAppStore((state) => state.pixelPetFilePath);
    useEffect(() => {
        if (!enabled || path === null) return;
        return watchPetFile({
            io: petFileIo,
            linkedPath: () => appStore.getState().pixelPetFilePath,
            onConfig: (_config, raw) => appStore.setState({ pixelPetConfig: raw }),
        });
    }, [enabled, path]);
}
