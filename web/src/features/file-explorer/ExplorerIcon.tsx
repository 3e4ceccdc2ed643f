// The icon of an explorer row, by kind, in its own tone (muted for ignored entries).
import {
    AppstoreOutlined, BookOutlined, BranchesOutlined, BuildOutlined, CodeOutlined, ContainerOutlined, DatabaseOutlined, ExperimentOutlined, FileExcelOutlined,
    FileImageOutlined, FileMarkdownOutlined, FileOutlined, FilePdfOutlined, FilePptOutlined, FileProtectOutlined, FileTextOutlined, FileWordOutlined, FileZipOutlined,
    FolderOpenOutlined, FolderOutlined, LockOutlined, PictureOutlined, SettingOutlined, SoundOutlined,
} from "@ant-design/icons";
import type { ComponentType } from "react";
import type { IconKind } from "./explorerLooks";

const LOOKS: Record<IconKind, [ComponentType, string]> = {
    folder: [FolderOutlined, "#c09553"],
    "folder-open": [FolderOpenOutlined, "#c09553"],
    "folder-git": [BranchesOutlined, "#e8704d"],
    "folder-modules": [AppstoreOutlined, "#7cb342"],
    "folder-source": [FolderOutlined, "#42a5f5"],
    "folder-test": [ExperimentOutlined, "#26a69a"],
    "folder-docs": [BookOutlined, "#5c6bc0"],
    "folder-build": [BuildOutlined, "#8d6e63"],
    "folder-assets": [PictureOutlined, "#ab47bc"],
    "folder-config": [SettingOutlined, "#78909c"],
    file: [FileOutlined, "#8a8f98"],
    text: [FileTextOutlined, "#8a8f98"],
    markdown: [FileMarkdownOutlined, "#42a5f5"],
    code: [CodeOutlined, "#2b8cde"],
    script: [CodeOutlined, "#4caf50"],
    style: [CodeOutlined, "#ec407a"],
    markup: [CodeOutlined, "#ef6c00"],
    data: [DatabaseOutlined, "#f9a825"],
    config: [SettingOutlined, "#78909c"],
    image: [FileImageOutlined, "#ab47bc"],
    pdf: [FilePdfOutlined, "#e53935"],
    word: [FileWordOutlined, "#1e5bb8"],
    sheet: [FileExcelOutlined, "#1d7a45"],
    slides: [FilePptOutlined, "#d24726"],
    archive: [FileZipOutlined, "#a1887f"],
    media: [SoundOutlined, "#7e57c2"],
    lock: [LockOutlined, "#90a4ae"],
    git: [BranchesOutlined, "#e8704d"],
    license: [FileProtectOutlined, "#d4a017"],
    package: [ContainerOutlined, "#7cb342"],
};

const IGNORED_TONE = "#9aa0a6";

export function ExplorerIcon({ kind, ignored }: { kind: IconKind; ignored: boolean }) {
    const [Icon, tone] = LOOKS[kind];
    return (
        <span className="mivora-explorer-icon" data-icon-kind={kind} style={{ color: ignored ? IGNORED_TONE : tone }}>
            <Icon />
        </span>
    );
}
