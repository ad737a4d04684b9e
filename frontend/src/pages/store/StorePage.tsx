import { useCallback, useEffect, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { ArrowUpRight, Check, LoaderCircle, Package, RefreshCw, ShoppingBag, TriangleAlert } from 'lucide-react';
import { callCommand, errorText } from '../../api/bridge';
import type { Frame } from '../../app/frame';
import { storeTexts as t } from '../../texts/store';
import {
  emptyIndex,
  formatMoney,
  isOpenOrder,
  keepMethod,
  lowestAmount,
  orderFee,
  orderStatusLabel,
  periodLabel,
  plainDescription,
  toNumber,
  type CheckoutReply,
  type PaymentMethod,
  type StoreIndex,
  type StoreOrder,
  type StorePlan,
} from './storeLogic';
import { usePageVisible } from './usePageVisible';
import '../account/common.css';
import './store.css';
import { PageHeading } from '../account/PageHeading';
import { heldButton } from '../../app/heldButton';
import { announce } from '../../app/Announcer';

export interface StorePageProps {
  frame: Frame;
}

const ORDER_POLL_MS = 5000;

const samePlan = (a: StorePlan['id'], b: StorePlan['id'] | null) => b !== null && a !== undefined && String(a) === String(b);

function PlanCard({ plan, selected, disabled, onChoose }: { plan: StorePlan; selected: boolean; disabled: boolean; onChoose: () => void }) {
  const lowest = lowestAmount(plan);
  const periods = Array.isArray(plan.periods) ? plan.periods : [];
  const speed = toNumber(plan.speed_mbps);
  const devices = toNumber(plan.device_limit);
  const description = plainDescription(plan.description);
  const label = !plan.purchasable ? t.cannotRenew : plan.current ? t.renew : t.choose;
  return (
    <article className={'plan-card' + (selected ? ' selected' : '') + (plan.current ? ' current' : '')}>
      <header className="plan-card-head">
        <span className="plan-icon" aria-hidden="true">
          <Package size={20} />
        </span>
        <h3>{plan.name}</h3>
        {plan.current && <span className="plan-badge">{t.currentBadge}</span>}
      </header>
      <p className="plan-price">
        {lowest === null ? (
          t.notForSale
        ) : (
          <>
            <strong>{formatMoney(lowest)}</strong>
            <span>{t.priceFrom}</span>
          </>
        )}
      </p>
      <ul className="plan-facts">
        <li>{String(toNumber(plan.transfer_gb)) + t.transferSuffix}</li>
        <li>{speed > 0 ? String(speed) + t.speedSuffix : t.unlimitedSpeed}</li>
        <li>{devices > 0 ? String(devices) + t.devicesSuffix : t.unlimitedDevices}</li>
      </ul>
      {description && <p className="plan-description">{description}</p>}
      <button
        type="button"
        className={plan.current || selected ? 'button primary' : 'button secondary'}
        {...heldButton(disabled || !plan.purchasable || periods.length === 0, onChoose)}
      >
        {label}
      </button>
    </article>
  );
}

export function StorePage({ frame }: StorePageProps) {
  const { view } = frame;
  const loggedIn = view.logged_in;
  const email = view.profile?.email ?? '';
  const visible = usePageVisible();

  const [index, setIndex] = useState<StoreIndex>(emptyIndex);
  const [loading, setLoading] = useState(true);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');
  const [planId, setPlanId] = useState<StorePlan['id'] | null>(null);
  const [period, setPeriod] = useState('');
  const [coupon, setCoupon] = useState('');
  const [methodId, setMethodId] = useState(0);
  const [qr, setQr] = useState('');
  const [message, setMessage] = useState('');
  // Said through the page's standing live region: the line arrives with its words.
  useEffect(() => {
    if (message) announce(message);
  }, [message]);

  const generation = useRef(0);
  const requestBusy = useRef(false);
  const refreshedTrade = useRef('');
  const orderRef = useRef<HTMLElement>(null);
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const methodRef = useRef(methodId);
  methodRef.current = methodId;

  const load = useCallback(async () => {
    const mine = generation.current;
    setLoading(true);
    setError('');
    try {
      let next: StoreIndex;
      if (frameRef.current.view.logged_in) {
        const reply = await callCommand<StoreIndex>('store_request', { action: 'index' });
        next = {
          plans: Array.isArray(reply?.plans) ? reply.plans : [],
          balance: reply?.balance ?? 0,
          order: reply?.order ?? null,
          methods: Array.isArray(reply?.methods) ? reply.methods : [],
        };
      } else {
        const plans = await callCommand<StorePlan[]>('store_request', { action: 'catalog' });
        next = { plans: Array.isArray(plans) ? plans : [], balance: 0, methods: [], order: null };
      }
      if (mine !== generation.current) return;
      setIndex(next);
      setMethodId(keepMethod(methodRef.current, next.methods));
    } catch (failure) {
      if (mine === generation.current) setError(errorText(failure));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  // A sign-in change (or entering the page) starts afresh; leaving the page
  // moves the generation on so late replies are dropped.
  useEffect(() => {
    generation.current += 1;
    requestBusy.current = false;
    setWorking(false);
    setIndex(emptyIndex());
    setQr('');
    setMessage('');
    void load();
    return () => {
      generation.current += 1;
    };
  }, [loggedIn, email, load]);

  const applyOrder = useCallback((order: StoreOrder | undefined | null) => {
    if (!order || typeof order !== 'object') return;
    setIndex((current) => ({ ...current, order, balance: order.account_balance ?? current.balance }));
    if (order.status !== 0) setQr('');
    const trade = typeof order.trade_no === 'string' ? order.trade_no : '';
    if (order.status === 3 && trade !== '' && refreshedTrade.current !== trade) {
      refreshedTrade.current = trade;
      void frameRef.current.runAction('refresh');
    }
  }, []);

  const order = index.order;
  const method: PaymentMethod | undefined = index.methods.find((m) => m.id === methodId && methodId !== 0);

  const readOrder = useCallback(
    async (manual: boolean) => {
      const trade = order?.trade_no;
      if (!trade || requestBusy.current) return;
      const mine = generation.current;
      requestBusy.current = true;
      if (manual) setWorking(true);
      try {
        const reply = await callCommand<StoreOrder>('store_request', { action: 'order', payload: { trade_no: trade } });
        if (mine !== generation.current) return;
        applyOrder(reply);
        setError('');
      } catch (failure) {
        if (mine === generation.current) setError(errorText(failure));
      } finally {
        if (mine === generation.current) {
          requestBusy.current = false;
          if (manual) setWorking(false);
        }
      }
    },
    [order?.trade_no, applyOrder],
  );

  const readOrderRef = useRef(readOrder);
  readOrderRef.current = readOrder;

  // Follow an open order while the window can be seen; a change of trade
  // number or status restarts the timer, a final status stops it.
  useEffect(() => {
    if (!visible || !order || !isOpenOrder(order) || !order.trade_no) return undefined;
    const timer = window.setInterval(() => {
      if (!requestBusy.current) void readOrderRef.current(false);
    }, ORDER_POLL_MS);
    return () => window.clearInterval(timer);
  }, [visible, order?.trade_no, order?.status]);

  const request = async (kind: 'save' | 'cancel' | 'checkout') => {
    if (requestBusy.current || working) return;
    requestBusy.current = true;
    setWorking(true);
    setError('');
    setMessage('');
    setQr('');
    const mine = generation.current;
    try {
      if (kind === 'checkout') {
        const reply = await callCommand<CheckoutReply>('store_request', {
          action: 'checkout',
          payload: { trade_no: order?.trade_no, method: methodId !== 0 ? methodId : null },
        });
        if (mine !== generation.current) return;
        applyOrder(reply?.order);
        if (reply?.kind === 'qr' && typeof reply.data === 'string' && reply.data !== '') {
          const image = await QRCode.toDataURL(reply.data, { width: 256, margin: 4, errorCorrectionLevel: 'M' });
          if (mine !== generation.current) return;
          setQr(image);
          setMessage(t.scanToPay);
        } else if (reply?.kind === 'url') {
          setMessage(t.pageOpened);
        } else {
          setMessage(t.submitted);
        }
      } else if (kind === 'save') {
        const code = coupon.trim();
        const reply = await callCommand<StoreOrder>('store_request', {
          action: 'save',
          payload: { plan_id: planId, period, coupon_code: code === '' ? null : code },
        });
        if (mine !== generation.current) return;
        applyOrder(reply);
      } else {
        const reply = await callCommand<StoreOrder>('store_request', { action: 'cancel', payload: { trade_no: order?.trade_no } });
        if (mine !== generation.current) return;
        applyOrder(reply);
      }
    } catch (failure) {
      if (mine !== generation.current) return;
      if (kind === 'save') {
        // An order may have been created even though the reply failed: show
        // the service's view before the error.
        try {
          const reply = await callCommand<StoreIndex>('store_request', { action: 'index' });
          if (mine === generation.current && reply && typeof reply === 'object') {
            const methods = Array.isArray(reply.methods) ? reply.methods : [];
            setIndex({ plans: Array.isArray(reply.plans) ? reply.plans : [], balance: reply.balance ?? 0, order: reply.order ?? null, methods });
            setMethodId(keepMethod(methodRef.current, methods));
          }
        } catch {
          // The save's own error is the one worth showing.
        }
        if (mine !== generation.current) return;
      }
      setError(errorText(failure));
    } finally {
      if (mine === generation.current) {
        requestBusy.current = false;
        setWorking(false);
      }
    }
  };

  const choosePlan = (plan: StorePlan) => {
    setPlanId(plan.id ?? null);
    const periods = Array.isArray(plan.periods) ? plan.periods : [];
    setPeriod(periods[0]?.id ?? '');
    setCoupon('');
    setIndex((current) => ({ ...current, order: null }));
    setMessage('');
    window.requestAnimationFrame(() => orderRef.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' }));
  };

  const backToPlans = () => {
    setIndex((current) => ({ ...current, order: null }));
    setPlanId(null);
    setMessage('');
    void load();
  };

  const openWebsite = () => {
    callCommand('open_link', { target: 'plans' }).catch((failure) => setError(errorText(failure)));
  };

  const plan = planId !== null ? index.plans.find((p) => samePlan(p.id, planId)) : undefined;
  const openOrder = isOpenOrder(order);
  const loginPending = view.browser_login !== null;

  return (
    <section className="card page-card store-page" aria-labelledby="store-title">
      <PageHeading titleId="store-title" eyebrow={t.eyebrow} title={t.title} lead={t.lead} icon={<ShoppingBag size={26} />} />

      <div className="store-toolbar">
        <p>
          {loggedIn ? (
            <>
              <span>{t.currentPlanPrefix + (view.subscription?.plan_name || t.noPlan)}</span>
              {!loading && !error && <span className="store-balance">{t.balancePrefix + formatMoney(index.balance)}</span>}
            </>
          ) : (
            t.signedOutHint
          )}
        </p>
        <button type="button" className="button secondary" {...heldButton(loading || working, () => void load())}>
          <RefreshCw size={16} className={loading ? 'spin' : undefined} aria-hidden="true" />
          {t.reload}
        </button>
      </div>

      {error && (
        <div className="page-alert" role="alert">
          <TriangleAlert size={18} aria-hidden="true" />
          <span>{error}</span>
          <button type="button" className="link-button" onClick={openWebsite}>
            {t.openWebsite}
            <ArrowUpRight size={14} aria-hidden="true" />
          </button>
        </div>
      )}

      {loading ? (
        <p className="store-loading">
          <LoaderCircle size={16} className="spin" aria-hidden="true" /> {t.loading}
        </p>
      ) : (
        <>
          {index.plans.length === 0 && !error && <p className="store-empty">{t.empty}</p>}
          {index.plans.length > 0 && (
            <div className="plan-grid">
              {index.plans.map((p, i) => (
                <PlanCard
                  key={String(p.id ?? i)}
                  plan={p}
                  selected={samePlan(p.id, planId)}
                  disabled={openOrder || working}
                  onChoose={() => choosePlan(p)}
                />
              ))}
            </div>
          )}
        </>
      )}

      {(order || plan) && (
        <section className="order-section" ref={orderRef} aria-label={t.orderSection}>
          {order ? (
            <OrderView
              order={order}
              methods={index.methods}
              methodId={methodId}
              method={method}
              working={working}
              qr={qr}
              onMethod={(id) => {
                setMethodId(id);
                setQr('');
                setMessage('');
              }}
              onCheckout={() => void request('checkout')}
              onCancel={() => void request('cancel')}
              onRead={() => void readOrder(true)}
              onBack={backToPlans}
            />
          ) : plan ? (
            <div className="order-form">
              <h3>{t.buyPrefix + (plan.name ?? '')}</h3>
              <fieldset className="choice-group" disabled={working}>
                <legend>{t.periods}</legend>
                {(plan.periods ?? []).map((p) => (
                  <label key={String(p.id)} className={'choice' + (period === p.id ? ' selected' : '')}>
                    <input type="radio" name="store-period" value={p.id} checked={period === p.id} onChange={() => setPeriod(p.id ?? '')} />
                    <span>{periodLabel(p.id)}</span>
                    <strong>{formatMoney(p.amount)}</strong>
                  </label>
                ))}
              </fieldset>
              <label className="field">
                <span>{t.coupon}</span>
                <input
                  type="text"
                  maxLength={128}
                  placeholder={t.couponPlaceholder}
                  value={coupon}
                  disabled={working}
                  onChange={(e) => setCoupon(e.target.value)}
                />
              </label>
              <p className="order-note">{t.orderNote}</p>
              <button
                type="button"
                className="button primary"
                {...heldButton(working || !period || !plan.purchasable || loginPending, () =>
                  loggedIn ? void request('save') : void frame.runAction('begin_browser_login'),
                )}
              >
                {working ? t.creating : loggedIn ? t.createOrder : t.signInToBuy}
              </button>
            </div>
          ) : null}
        </section>
      )}

      {message && !(qr && message === t.scanToPay) && (
        <p className="store-message">
          {message}
        </p>
      )}
    </section>
  );
}

interface OrderViewProps {
  order: StoreOrder;
  methods: PaymentMethod[];
  methodId: number;
  method: PaymentMethod | undefined;
  working: boolean;
  qr: string;
  onMethod: (id: number) => void;
  onCheckout: () => void;
  onCancel: () => void;
  onRead: () => void;
  onBack: () => void;
}

function OrderView({ order, methods, methodId, method, working, qr, onMethod, onCheckout, onCancel, onRead, onBack }: OrderViewProps) {
  // A code to scan comes with its words just above the buttons: the view
  // moves so that the code, its words and the focused button are all in it
  // (the code's top first where the window is too short for all).
  const actionsRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!qr) return;
    const actions = actionsRef.current;
    if (!actions) return;
    actions.scrollIntoView?.({ block: 'end' });
    const code = actions.parentElement?.querySelector('.order-qr-block');
    if (code && code.getBoundingClientRect().top < 0) code.scrollIntoView?.({ block: 'start' });
  }, [qr]);
  const total = toNumber(order.total_amount);
  const fee = orderFee(order, method);
  const rows: Array<[string, string]> = [];
  if (toNumber(order.discount_amount) > 0) rows.push([t.discount, t.minus + formatMoney(order.discount_amount)]);
  if (toNumber(order.surplus_amount) > 0) rows.push([t.surplus, t.minus + formatMoney(order.surplus_amount)]);
  if (toNumber(order.balance_amount) > 0) rows.push([t.balanceUsed, t.minus + formatMoney(order.balance_amount)]);
  if (toNumber(order.surplus_credit) > 0) rows.push([t.surplusCredit, formatMoney(order.surplus_credit)]);
  rows.push([t.orderAmount, formatMoney(total)]);
  rows.push([t.handlingFee, formatMoney(fee)]);
  const status = order.status;
  const final = status === 2 || status === 3 || status === 4;

  return (
    <div className="order-view">
      <p className="eyebrow">{t.orderEyebrow}</p>
      <div className="order-title">
        <h3>{(order.plan_name ?? '') + t.orderPlanSeparator + ' ' + periodLabel(order.period)}</h3>
        <span className={'order-state' + (status === 3 ? ' order-complete' : '')}>
          {status === 3 && <Check size={14} aria-hidden="true" />}
          {orderStatusLabel(status)}
        </span>
      </div>
      <p className="order-number">{t.tradeNoPrefix + (order.trade_no ?? '')}</p>
      <dl className="order-breakdown">
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
        <div className="order-total">
          <dt>{status === 0 ? t.toPay : t.paid}</dt>
          <dd>{formatMoney(total + fee)}</dd>
        </div>
      </dl>

      {status === 0 && (
        <>
          {total > 0 &&
            (methods.length > 0 ? (
              <fieldset className="choice-group" disabled={working}>
                <legend>{t.methods}</legend>
                {methods.map((m) => (
                  <label key={String(m.id)} className={'choice' + (m.id === methodId && methodId !== 0 ? ' selected' : '')}>
                    <input
                      type="radio"
                      name="store-method"
                      value={String(m.id)}
                      checked={m.id === methodId && methodId !== 0}
                      disabled={m.id === 0 || typeof m.id !== 'number'}
                      onChange={() => typeof m.id === 'number' && onMethod(m.id)}
                    />
                    <span>{m.name}</span>
                  </label>
                ))}
              </fieldset>
            ) : (
              <p className="order-note">{t.noMethods}</p>
            ))}
          {qr && (
            <figure className="order-qr-block">
              <img className="order-qr" src={qr} alt={t.qrAlt} width={256} height={256} />
              <figcaption className="store-message">{t.scanToPay}</figcaption>
            </figure>
          )}
          <div className="order-actions" ref={actionsRef}>
            <button type="button" className="button primary" {...heldButton(working || (total > 0 && methodId === 0), onCheckout)}>
              {working ? t.processing : total > 0 ? t.pay : t.activate}
            </button>
            <button type="button" className="button secondary" {...heldButton(working, onCancel)}>
              {t.cancelOrder}
            </button>
            <button type="button" className="button secondary" {...heldButton(working, onRead)}>
              {t.paidRefresh}
            </button>
          </div>
        </>
      )}
      {status === 1 && (
        <div className="order-actions">
          <p className="order-note">{t.activating}</p>
          <button type="button" className="button secondary" {...heldButton(working, onRead)}>
            {t.refreshStatus}
          </button>
        </div>
      )}
      {status === 3 && <p className="order-note order-done">{t.activated}</p>}
      {final && (
        <div className="order-actions">
          <button type="button" className="button secondary" onClick={onBack}>
            {t.backToPlans}
          </button>
        </div>
      )}
    </div>
  );
}

export default StorePage;
