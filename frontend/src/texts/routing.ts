// Texts of the routing card and the custom rules dialog.
export const EXAMPLE_DOMAIN = 'example.com';

export const MODES = [
  { id: 'rule', label: '规则', description: '按自定义规则和套餐规则决定直连或代理。' },
  { id: 'global', label: '全局', description: '公网流量走右侧选择的全局节点，内网自动直连。' },
  { id: 'direct', label: '直连', description: '进入客户端的流量直接访问，不经过代理节点。' },
] as const;

export const KINDS = [
  { id: 'DOMAIN', label: '完整域名', example: `www.${EXAMPLE_DOMAIN}` },
  { id: 'DOMAIN-SUFFIX', label: '域名及子域名', example: EXAMPLE_DOMAIN },
  { id: 'IP-CIDR', label: 'IPv4 网段', example: '192.168.0.0/16' },
  { id: 'IP-CIDR6', label: 'IPv6 网段', example: '2001:db8::/32' },
] as const;

export const ROUTING = {
  card: '分流设置',
  title: '分流模式',
  manage: '管理规则',
  modePicker: '选择分流模式',
  reading: '正在读取分流设置…',
  scope: '仅影响交给客户端的流量；不使用系统代理的应用不会跟随切换。',
  saving: '正在保存并确认…',
  savedOtherMode: '分流规则已保存，切回规则模式后生效。',
  savedApplied: '分流规则已保存并应用。',
  savedLater: '分流规则已保存，准备节点时自动应用。',
  direct: '直连',
  reject: '拦截',
} as const;

export const DIALOG = {
  title: '自定义分流规则',
  intro: '从上往下匹配，优先于套餐规则；仅在规则模式生效。',
  close: '关闭规则设置',
  add: '添加规则',
  footer: '规则保存在这台设备，刷新套餐配置后仍保留。',
  cancel: '取消',
  save: '保存规则',
  savingRules: '正在保存…',
  emptyTitle: '正在使用套餐规则',
  emptyText: '添加域名或 IP 网段，指定直连、拦截或使用某个节点。',
  rulePrefix: '规则 ',
  kind: '匹配类型',
  value: '匹配内容',
  target: '处理方式',
  unavailable: '（暂不可用）',
  priorityPrefix: '优先级 ',
  up: '上移',
  down: '下移',
  remove: '删除',
  upLabel: '上移规则 ',
  downLabel: '下移规则 ',
  removeLabel: '删除规则 ',
  hintNoTargets: '当前可以保存直连和拦截规则。登录并加载套餐节点后，可选择代理组或节点。',
  hintTargets: '保存有效规则后会重新准备节点。',
  hintModePrefix: '当前为',
  hintModeSuffix: '模式。保存后切回“规则”模式才会使用这些规则。',
  global: '全局',
  direct: '直连',
} as const;

export const ruleProblem = {
  empty: (n: number) => `请填写第 ${n} 条规则的匹配内容。`,
  spaces: (n: number) => `第 ${n} 条规则不能包含空格或逗号。`,
  noTarget: (n: number) => `请选择第 ${n} 条规则的处理方式。`,
  domain: (n: number) => `第 ${n} 条规则只填写域名，例如 ${EXAMPLE_DOMAIN}，不包含网址前缀或通配符。`,
  prefix: (n: number, example: string) => `第 ${n} 条规则需要网段前缀，例如 ${example}。`,
};
