// Texts of the frame: sidebar, inline error, theme and preview.
export const FALLBACK_ERROR = '操作没有完成，请稍后重试';
export const PREVIEW_MESSAGE = '这是界面预览，请在维尔莫拉桌面应用内登录和连接。';

export const DOCUMENT_TITLE = '维尔莫拉 · 慢下来，连接世界';
export const BRAND_LINK = '维尔莫拉首页';
export const BRAND_NAME = '维尔莫拉';
export const BRAND_CAPTION = 'VELLMORA';
export const TOOLS_CAPTION = '你的连接小伙伴';
export const MAIN_NAV = '主导航';
export const NOTE_LINE_1 = '慢下来，';
export const NOTE_LINE_2 = '世界依然很近。';
export const NOTE_LINE_3 = 'Stay calm. Stay connected.';
export const CLOSE_ALERT = '关闭提示';
export const THEME_TO_DARK = '切换深色主题';
export const THEME_TO_LIGHT = '切换浅色主题';
export const RELEASE_STABLE = '正式版';
export const RELEASE_PREVIEW = '预览版';

export const PAGE_NAMES = {
  home: '首页',
  plans: '套餐',
  invite: '邀请好友',
  help: '帮助与设置',
  account: '我的账户',
} as const;

/** "v0.1.14 正式版"; a version with a "-" is a pre-release. */
export function versionLabel(version: string): string {
  return `v${version} ${version.includes('-') ? RELEASE_PREVIEW : RELEASE_STABLE}`;
}
