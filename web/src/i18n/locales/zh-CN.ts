// Interface texts, Simplified Chinese: the default language and the fallback for missing texts.
// The other catalogues must carry exactly the same keys.
const zhCN = {
    sessionFeedback: {},
    markdownImage: {},
    errorBoundary: {
        title: "界面出现错误",
        description: "这部分界面在显示时出错。可以重试，或重新加载窗口。",
        retry: "重试",
        closeTab: "关闭标签页",
        reload: "重新加载",
    },
    runtimeCli: {},
    bottomRunner: {},
    projectLaunchers: {},
    background: {},
    taskMonitor: {},
    scheduledTasks: {},
    common: {
        expand: "展开",
        collapse: "收起",
        copy: "复制",
        copied: "已复制",
    },
    editorContextMenu: {},
    titleBar: {},
    globalSearch: {},
    statusBar: {},
    home: {},
    sidebar: {},
    projectLauncher: {},
    tabBar: {},
    newSessionMenu: {},
    newSession: {},
    fileTabs: {},
    terminal: {},
    updater: {},
    settings: {
        persistence: {
            loadFailedTitle: "设置加载失败",
            loadFailedDescription: "无法读取应用设置：{{error}}。本次运行中的设置更改不会被保存。",
            saveFailedTitle: "设置未保存",
            saveFailedDescription: "保存设置时出错：{{error}}。下次更改设置时会再次尝试。",
        },
        shortcuts: {
            searchEverywhere: "全局搜索",
            globalTextSearch: "全文搜索",
            newSession: "新建会话",
            toggleBottomRunner: "切换底部运行面板",
            toggleSidebar: "切换侧边栏",
            closeTab: "关闭标签页",
            nextTab: "下一个标签页",
            openSettings: "打开设置",
            clearInput: "清空输入",
            voiceInput: "语音输入",
        },
    },
    sounds: {},
    quickCommands: {},
    auxiliaryDock: {},
    remote: {},
    filePreview: {},
    projectIcons: {},
};

export default zhCN;

/** The shape every catalogue has: the same keys, texts at the leaves. */
export type CatalogueShape<T> = { [K in keyof T]: T[K] extends string ? string : CatalogueShape<T[K]> };
export type Catalogue = CatalogueShape<typeof zhCN>;
