// Texts of the home page: status card, hero, cards and node panel.
export const STATUS = {
  proxyRestoreTitle: '系统代理需要恢复',
  unlockTitle: '登录记录等待授权',
  unlockText: '点击“恢复登录”允许访问系统凭据库，或通过浏览器重新登录。',
  restoreFailedTitle: '无法恢复登录',
  welcomeTitle: '你好，欢迎来到维尔莫拉',
  welcomeText: '登录账号，流量、套餐和连接状态都在这里。',
  syncErrorTitle: '暂时无法同步账号',
  syncErrorText: '当前流量可能已过期，暂时无法确认套餐状态。网络恢复后会自动重试。',
  syncingTitle: '正在同步账号',
  syncingText: '请稍候，正在读取套餐与流量。',
  exhaustedTitle: '本期流量已用完',
  exhaustedText: '连接已暂停。可以前往账户中心续费，或等待下次流量重置。',
  expiredTitle: '套餐已到期',
  expiredText: '连接已暂停。续费后会自动同步权益，再点击连接即可。',
  noPlanTitle: '还没有可用套餐',
  noPlanText: '前往账户中心选择套餐，即可开始连接。',
  bannedTitle: '账号已停用',
  bannedText: '请联系客服了解详情。',
  connectionTitle: '连接需要检查',
  lowTrafficTitle: '本期流量快用完了',
  lowTrafficText: '剩余不到 10%，可以提前安排续费。',
  connectedTitle: '已经连接，放轻松一点',
  connectedText: '系统代理已开启，可以随时切换节点或检测连接。',
  readyTitle: '准备好了，随时出发',
  readyText: '点击连接，维尔莫拉为你打理接下来的连接。',
  restore: '恢复登录',
  restoring: '正在恢复登录',
  viewPlans: '查看套餐',
  takeItEasy: 'Take it easy.',
} as const;

export const CONNECT = {
  switching: '正在切换节点',
  connecting: '正在建立连接',
  disconnecting: '正在断开',
  restoring: '正在恢复登录',
  disconnect: '断开连接',
  connect: '一键连接',
  login: '账号登录',
} as const;

export const CONNECTION_LABEL = {
  needsCheck: '连接待检查',
  connected: '已连接',
  connecting: '正在连接',
  disconnected: '未连接',
} as const;

export const HERO = {
  section: '我的连接',
  pictureAlt: '蓝色山水间，戴蓝围巾和旅行背包的维尔莫拉',
  directMode: '直连模式',
  easyConnect: '轻松连接',
  idleLine1: '世界很大，',
  idleLine2: '一起出发。',
  tagline: '慢下来，也能和世界靠得很近。',
  register: '注册账号 ',
} as const;

export const CURRENT_NODE = {
  label: '查看首页节点列表',
  direct: '直连模式',
  byRules: '按规则自动分流',
  signedOut: '登录后自动同步节点',
  directSmall: '流量不经过代理节点',
  checkSmall: '请检测当前连接',
  onSmall: '系统代理已开启',
  offSmall: '连接前自动检查套餐状态',
} as const;

export const SHORTCUTS = {
  viewPlans: '查看套餐',
  remaining: '本期剩余流量',
  findPlan: '找到适合你的连接',
  check: '连接检测',
  checking: '正在检测',
  checkSmall: '检查当前网络连通',
} as const;

export const TRAFFIC = {
  title: '本期流量',
  used: '已用 ',
  separator: ' / ',
  signedOut: '登录后自动同步',
  syncedAt: '同步于',
  sync: '立即同步流量',
  bar: '本期流量已使用',
} as const;

export const NODES = {
  panel: '首页节点列表',
  directTitle: '直连模式',
  globalTitle: '全局节点',
  pickTitle: '选择节点',
  choicesSuffix: ' 个选项',
  noNodesUsed: '不经过节点',
  syncedWithPlan: '随套餐同步',
  search: '搜索节点',
  searchPlaceholder: '搜索国家、地区或节点',
  groupPicker: '选择分流组',
  regionFilter: '地区筛选',
  noMatch: '没有找到匹配节点',
  clearFilter: '清除筛选',
  choosePrefix: '选择节点 ',
  switchingNode: '正在切换',
  currentNode: '当前节点',
  emptyDirect: '当前流量直接访问',
  emptySignedOut: '登录，开启下一段旅程',
  emptyLoading: '正在加载套餐节点',
  emptyError: '节点暂时未加载',
  emptyActive: '暂无可选节点',
  emptyWaiting: '等待可用套餐',
  lineDirect: '直连模式不使用代理节点。切换到规则或全局模式后，可以继续选择节点。',
  lineSignedOut: '登录后自动读取当前套餐节点，无需先连接。',
  lineActive: '节点会自动同步，也可以点击下方“更新订阅”。',
  lineWaiting: '开通有效套餐后，这里会自动显示可用节点。',
  pendingPrefix: '正在',
  pendingSwitch: '切换',
  pendingConnect: '连接',
  ellipsis: '…',
  refreshSubscription: '更新订阅',
  refreshing: '更新中',
  testAll: '一键测速',
  testingPrefix: '测速中 ',
  everyPrefix: '每 ',
  everySuffix: ' 自动更新',
  readingInterval: '正在读取更新设置…',
  lastUpdate: '上次更新：',
  readingSubscription: '正在读取订阅状态…',
  syncAfterLogin: '登录后同步订阅',
  hintDirect: '直连模式 · 自定义规则暂不生效',
  hintConnected: '选择节点即切换 · 延迟随网络变化',
  hintIdle: '点击节点即可连接 · 测速不影响连接',
} as const;

export const REGIONS = ['全部', '亚洲', '美洲', '欧洲', '其他'] as const;
export const REGION_ALL = '全部';
export const REGION_OTHER = '其他';
export const GB_SUFFIX = ' GB';
export const NO_VALUE = '—';
