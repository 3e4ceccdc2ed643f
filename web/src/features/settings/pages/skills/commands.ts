// Wrappers of the application's skill commands: the catalogue, one skill's detail, the front
// matter check, the checked save, enabling, installing, and the folder dialog and file manager the
// page uses beside them.
import { invoke } from "../../../../bridge";
import { pickFolder } from "../../../../bridge/commands";
import { openInExplorer } from "../../../file-manager-menu/commands";
import type { AgentKind, SkillCatalog, SkillDetail, SkillInfo, SkillScope, SkillValidation } from "./skillsModel";

export interface SkillAddress {
    agent: AgentKind;
    scope: SkillScope;
    folderName: string;
    enabled: boolean;
}

export interface SkillSaveRequest extends SkillAddress {
    projectPath: string | null;
    content: string;
    expectedContent: string;
    expectedResolvedPath: string;
}

export interface SkillInstallRequest {
    agents: AgentKind[];
    scope: SkillScope;
    name: string;
    description: string;
    sourceDirectory: string | null;
    projectPath: string | null;
}

export function listSkills(projectPath: string | null): Promise<SkillCatalog> {
    return invoke<SkillCatalog>("list_skills", { projectPath });
}

export function getSkillDetail(address: SkillAddress, projectPath: string | null): Promise<SkillDetail> {
    return invoke<SkillDetail>("get_skill_detail", { ...address, projectPath });
}

export function validateSkillContent(content: string, folderName: string): Promise<SkillValidation> {
    return invoke<SkillValidation>("validate_skill_content", { content, folderName });
}

export function saveSkillContent(request: SkillSaveRequest): Promise<SkillDetail> {
    return invoke<SkillDetail>("save_skill_content", { request });
}

export function setSkillEnabled(address: SkillAddress, nextEnabled: boolean, projectPath: string | null): Promise<SkillInfo> {
    return invoke<SkillInfo>("set_skill_enabled", { ...address, nextEnabled, projectPath });
}

export function installSkill(request: SkillInstallRequest): Promise<SkillInfo[]> {
    return invoke<SkillInfo[]>("install_skill", { request });
}

export interface SkillCommands {
    listSkills: typeof listSkills;
    getSkillDetail: typeof getSkillDetail;
    validateSkillContent: typeof validateSkillContent;
    saveSkillContent: typeof saveSkillContent;
    setSkillEnabled: typeof setSkillEnabled;
    installSkill: typeof installSkill;
    pickFolder: () => Promise<string | null>;
    openFolder: (path: string) => Promise<unknown>;
}

export const skillCommands: SkillCommands = {
    listSkills,
    getSkillDetail,
    validateSkillContent,
    saveSkillContent,
    setSkillEnabled,
    installSkill,
    pickFolder,
    openFolder: openInExplorer,
};
