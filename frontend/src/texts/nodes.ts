// Texts of the node list's controller and its labels.
export const SUBSCRIPTION_UPDATED = '订阅已更新';
export const NOT_SYNCED = '尚未更新';
export const MINUTES_30 = '30 分钟';
export const HOURS_SUFFIX = ' 小时';
export const DELAY_UNTESTED = '未测速';
export const DELAY_PENDING = '测速中';
export const DELAY_MS = ' ms';
/** Said once a delay test has ended: how many nodes answered, of all tested. */
export const delayTestDone = (answered: number, all: number) => '测速完成，' + answered + '/' + all + ' 个节点可用';
