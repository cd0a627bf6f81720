// The membership view: the plan with its expiry and today's usage, buying or
// renewing a membership (paid in the system browser), the orders with their
// refunds, and claiming an invite code.

import { useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { Latest } from "../../lib/latest";
import { toMillis, type CalendarStep } from "../../lib/time";
import { call } from "../../native/commands";
import { applyInviteCode, fetchInviteStatus } from "../../platform_api/invite";
import {
  createOrder,
  fetchOrders,
  fetchUsage,
  requestRefund,
  type Order,
  type PayChannel,
  type Usage,
} from "../../platform_api/membership";
import { useAuth } from "../../stores/auth";
import { cleanInviteCode, CODE_MAX } from "../../ui/account_flows";
import { useDialog } from "../../ui/dialog";
import { failureText } from "../../ui/failure_text";
import {
  canRefund,
  expiryLine,
  newExpiry,
  nextRefundEnd,
  orderTitle,
  planState,
  PRICES,
  resetNote,
  shownOrders,
  statusTitle,
  usageParts,
  yuan,
  zhDate,
} from "./status";
import { PanelHeader } from "../../ui/PanelHeader";
import "./membership.css";

/** How often the view takes the time again while it is open. */
const NOW_REFRESH_MS = 30_000;

export interface MembershipCenterProps {
  onClose: () => void;
  /** The platform server's WebSocket address. */
  serverUrl: string;
}

const DURATIONS: CalendarStep[] = ["day", "month", "year"];

export default function MembershipCenter({ onClose, serverUrl }: MembershipCenterProps) {
  const t = useT();
  const isLoggedIn = useAuth((s) => s.isLoggedIn);
  const token = useAuth((s) => s.authToken);
  const plan = useAuth((s) => s.plan);
  const planExpires = toMillis(useAuth((s) => s.planExpires));
  const storedTier = useAuth((s) => s.planTier);

  const [now, setNow] = useState(() => Date.now());
  const [duration, setDuration] = useState<CalendarStep>("month");
  const [channel, setChannel] = useState<PayChannel>("WECHAT");
  const [paying, setPaying] = useState(false);
  const [payDialog, setPayDialog] = useState(false);
  const [orders, setOrders] = useState<Order[] | null>(null);
  const [ordersFailed, setOrdersFailed] = useState(false);
  const [ordersOpen, setOrdersOpen] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [confirmRenewal, setConfirmRenewal] = useState(false);
  const [refundConfirm, setRefundConfirm] = useState<Order["id"] | null>(null);
  const [usage, setUsage] = useState<Usage | null>(null);
  const [usageFailed, setUsageFailed] = useState(false);
  const [canClaim, setCanClaim] = useState(false);
  const [code, setCode] = useState("");
  const [applying, setApplying] = useState(false);
  const [inviteError, setInviteError] = useState<string | null>(null);
  const [usageReads] = useState(() => new Latest());
  const [orderReads] = useState(() => new Latest());
  const mounted = useRef(true);

  const ctx = { serverUrl, token };
  const state = planState({ plan, planExpires, planTier: storedTier, usage, now });

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      usageReads.invalidate();
      orderReads.invalidate();
    };
  }, [usageReads, orderReads]);

  /** Reads the usage; `withTier` also hands the tier to the account. */
  function loadUsage(withTier: boolean): Promise<void> {
    const ticket = usageReads.next();
    return fetchUsage({ serverUrl, token: useAuth.getState().authToken }).then((next) => {
      if (!usageReads.isCurrent(ticket)) return;
      setNow(Date.now());
      setUsageFailed(next === null);
      if (!next) return;
      setUsage(next);
      const { setPlan } = useAuth.getState();
      if (withTier) setPlan(next.plan, next.planExpires, next.isByok, next.planTier);
      else setPlan(next.plan, next.planExpires, next.isByok);
    });
  }

  function loadOrders(): Promise<void> {
    const ticket = orderReads.next();
    return fetchOrders({ serverUrl, token: useAuth.getState().authToken }).then((next) => {
      if (!orderReads.isCurrent(ticket)) return;
      setOrdersFailed(next === null);
      if (next) setOrders(next);
    });
  }

  // At open and at every login: usage, invite status, orders.
  useEffect(() => {
    if (!isLoggedIn || !token) return;
    void loadUsage(false);
    let live = true;
    void fetchInviteStatus({ serverUrl, token }).then((status) => {
      if (live && status) setCanClaim(status.canUseInviteCode);
    });
    void loadOrders();
    return () => {
      live = false;
    };
    // The loaders read the token themselves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isLoggedIn, token, serverUrl]);

  // "Now" moves on while the view is open: a day member's remaining time
  // counts down, and the expiry and grace lines follow the clock.
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), NOW_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);

  // A refund offer ends exactly 3 days after the payment, not at the next tick.
  const refundEnd = orders ? nextRefundEnd(orders, now) : null;
  useEffect(() => {
    if (refundEnd === null) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.max(0, refundEnd - Date.now()) + 1);
    return () => clearTimeout(timer);
  }, [refundEnd]);

  // A payment shows up as a new plan, whoever read it: the dialog is done.
  const payDialogOpen = useRef(payDialog);
  useEffect(() => {
    payDialogOpen.current = payDialog;
  }, [payDialog]);
  useEffect(
    () =>
      useAuth.subscribe((next, previous) => {
        if (next.plan === previous.plan || next.plan === "free" || !payDialogOpen.current) return;
        payDialogOpen.current = false;
        setPayDialog(false);
        setPaying(false);
        setToast(t("membership.paySuccess"));
        void loadOrders();
      }),
    // Subscribed once; the texts and loaders read what they need when called.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  async function pay() {
    if (!isLoggedIn) return setToast(t("membership.loginRequired"));
    if (state.member && !confirmRenewal) return setConfirmRenewal(true);
    setConfirmRenewal(false);
    setPaying(true);
    setToast(null);
    const result = await createOrder(ctx, duration, channel);
    if (!mounted.current) return;
    if (!result.ok) {
      setPaying(false);
      if (result.kind === "server") setToast(result.error || "下单失败，请重试");
      else if (result.kind === "payUrl") setToast("支付链接无效，已拦截。请联系泽朵客服。");
      else if (result.kind === "unknown") {
        // The order may exist: the list shows it once the platform has it.
        setToast(t("errors.unknownOutcome"));
        void loadOrders();
      } else setToast("网络错误，请重试");
      return;
    }
    call("open_url", { url: result.payUrl }).catch(() => {});
    setPayDialog(true);
    setPaying(false);
  }

  async function refund(order: Order) {
    setRefundConfirm(null);
    const result = await requestRefund(ctx, order.id);
    if (!mounted.current) return;
    if (result.ok) {
      setToast(t("membership.refundSuccess"));
      // What the refund left of the plan is the platform's to say.
      await loadUsage(true);
      void loadOrders();
    } else if (result.kind === "server") {
      setToast(result.error || "退款失败");
    } else if (result.kind === "unknown") {
      setToast(t("errors.unknownOutcome"));
      await loadUsage(true);
      void loadOrders();
    } else {
      setToast("网络错误");
    }
  }

  async function claim() {
    setInviteError(null);
    if (!token || code === "") return;
    setApplying(true);
    const result = await applyInviteCode(ctx, code);
    if (!mounted.current) return;
    setApplying(false);
    if (result.ok) {
      setCanClaim(false);
      setCode("");
      setToast(t("invite.applySuccess"));
      void loadUsage(true);
    } else {
      setInviteError(result.kind === "server" ? result.error || t("invite.applyFailed") : failureText(t, result, t("invite.applyFailed")));
    }
  }

  async function paymentDone() {
    await loadUsage(true);
    await loadOrders();
    if (!mounted.current) return;
    setPayDialog(false);
    setPaying(false);
  }

  const expiry = expiryLine(state, planExpires, now);
  const usageText = usageParts(usage, state);
  const renewalExpiry = zhDate(newExpiry(planExpires, now, duration));
  const showPurchase = !(state.apple && !state.expired);
  const visibleOrders = orders ? shownOrders(orders) : [];

  return (
    <div className="membership-panel">
      <PanelHeader
        className="panel-header"
        title={t("membership.title")}
        trail={
          <button type="button" className="panel-close" onClick={onClose} aria-label={t("a11y.close")}>
            ×
          </button>
        }
      />
      <div className="panel-body">
        <div className={"mem-status-card " + (state.member ? "mem-status-member" : "mem-status-free")}>
          <div className="mem-status-title">{statusTitle(state)}</div>
          {expiry && <div className="mem-status-expiry">{expiry}</div>}
          <div className="mem-status-usage">
            {usageText ? usageText.join("  ·  ") : usageFailed ? "用量加载失败，请稍后再试" : "加载中..."}
          </div>
          <div className="mem-status-reset">{resetNote(state)}</div>
          {!state.member && (
            <button
              type="button"
              className="mem-status-cta"
              onClick={() => document.getElementById("mem-purchase")?.scrollIntoView({ behavior: "smooth" })}
            >
              升级会员，解锁全部功能 →
            </button>
          )}
        </div>

        {canClaim && (
          <div className="mem-invite-claim">
            <div className="mem-invite-claim-title" id="mem-invite-claim-title">
              {t("invite.applyInviteHint")}
            </div>
            <div className="mem-invite-claim-row">
              <input
                className="mem-invite-claim-input"
                value={code}
                inputMode="numeric"
                maxLength={CODE_MAX}
                placeholder={t("invite.applyInputPlaceholder")}
                aria-labelledby="mem-invite-claim-title"
                disabled={applying}
                onChange={(e) => setCode(cleanInviteCode(e.target.value))}
              />
              <button
                type="button"
                className="mem-invite-claim-submit"
                disabled={code.length !== CODE_MAX || applying}
                onClick={() => void claim()}
              >
                {applying ? t("invite.applyApplying") : t("invite.applySubmit")}
              </button>
            </div>
            {inviteError && (
              <div className="mem-invite-claim-err" role="alert">
                {inviteError}
              </div>
            )}
          </div>
        )}

        {toast && (
          <button type="button" className="mem-toast" role="status" onClick={() => setToast(null)}>
            {toast}
          </button>
        )}

        {!state.member && (
          <div className="mem-compare" role="table" aria-label="会员权益对比">
            {[
              ["项目", "免费档", "会员档"],
              ["💬 对话", "10条/天", "300条/天"],
              ["🔍 搜索", "2次/天", "30次/天"],
              ["📈 量化研究台", "3次/天", "无限次"],
              ["🤖 主动关怀", "不可用", "智能推送"],
              ["🔑 BYOK", "不可用", "自带Key"],
            ].map((row, i) => (
              <div key={row[0]} className={"mem-compare-row" + (i === 0 ? " mem-compare-head" : "")} role="row">
                <span className="mem-compare-cell mem-compare-label" role={i === 0 ? "columnheader" : "rowheader"}>
                  {row[0]}
                </span>
                <span className="mem-compare-cell mem-compare-free" role={i === 0 ? "columnheader" : "cell"}>
                  {row[1]}
                </span>
                <span className="mem-compare-cell mem-compare-paid" role={i === 0 ? "columnheader" : "cell"}>
                  {row[2]}
                </span>
              </div>
            ))}
          </div>
        )}

        <section id="mem-purchase" aria-label="购买会员">
          {state.expired && state.graceDaysLeft > 0 && state.tier !== "day" && (
            <div className="mem-grace-notice">{`⚠ 会员已过期，宽限期剩 ${state.graceDaysLeft} 天，请尽快续费！`}</div>
          )}
          {!showPurchase ? (
            <div className="mem-iap-notice">
              <div className="mem-iap-icon" aria-hidden="true">
                🍎
              </div>
              <div className="mem-iap-text">您的会员由 Apple 订阅管理，续费和取消请在系统设置中操作</div>
              <div className="mem-iap-hint">设置 → Apple ID → 订阅 → 泽朵会员</div>
            </div>
          ) : (
            <>
              <div className="mem-pricing-cards" role="radiogroup" aria-label="会员时长">
                {DURATIONS.map((d) => (
                  <div
                    key={d}
                    role="radio"
                    tabIndex={0}
                    aria-checked={duration === d}
                    className={"mem-pricing-card" + (duration === d ? " selected" : "")}
                    onClick={() => {
                      setDuration(d);
                      setConfirmRenewal(false);
                    }}
                    onKeyDown={(e) => {
                      if (e.key !== "Enter" && e.key !== " ") return;
                      e.preventDefault();
                      setDuration(d);
                      setConfirmRenewal(false);
                    }}
                  >
                    {d === "year" && !state.member && <span className="mem-pricing-badge">推荐</span>}
                    <div className="mem-pricing-label">
                      {d === "day"
                        ? state.member
                          ? "续 1 天"
                          : "日会员"
                        : d === "month"
                          ? state.member
                            ? "续费 1 个月"
                            : "月度会员"
                          : state.member
                            ? "续费 1 年"
                            : "年度会员"}
                    </div>
                    <div className="mem-pricing-amount">
                      ¥{PRICES[d]}
                      <small>{d === "day" ? "/天" : d === "month" ? "/月" : "/年"}</small>
                    </div>
                    {d === "day" && !state.member && <div className="mem-pricing-save">当天量化研究台不限次</div>}
                    {d === "year" && !state.member && <div className="mem-pricing-save">相当于 ¥24/月</div>}
                    {state.member && (
                      <div className="mem-pricing-expiry">{"到期延至 " + zhDate(newExpiry(planExpires, now, d))}</div>
                    )}
                  </div>
                ))}
              </div>

              {confirmRenewal ? (
                <RenewalConfirm
                  expiry={renewalExpiry}
                  price={PRICES[duration]}
                  onConfirm={() => void pay()}
                  onCancel={() => setConfirmRenewal(false)}
                />
              ) : (
                <>
                  <div className="mem-channel-row">
                    <div className="mem-channel-btns" role="radiogroup" aria-label="支付方式">
                      {(
                        [
                          ["WECHAT", "微信支付"],
                          ["DCEP", "数字人民币"],
                        ] as const
                      ).map(([value, label]) => (
                        <button
                          key={value}
                          type="button"
                          role="radio"
                          aria-checked={channel === value}
                          className={"mem-channel-btn" + (channel === value ? " active" : "")}
                          onClick={() => setChannel(value)}
                        >
                          {label}
                        </button>
                      ))}
                    </div>
                  </div>
                  <button
                    type="button"
                    className="mem-btn mem-btn-primary mem-btn-full"
                    disabled={paying || !isLoggedIn}
                    onClick={() => void pay()}
                  >
                    {paying ? t("membership.paying") : `${state.member ? "续费" : "立即升级"} - ¥${PRICES[duration]}`}
                  </button>
                </>
              )}
            </>
          )}
        </section>

        <section className="mem-orders-section">
          <button
            type="button"
            className="mem-orders-header"
            aria-expanded={ordersOpen}
            onClick={() => setOrdersOpen((open) => !open)}
          >
            {"订单记录 " + (ordersOpen ? "▾" : "▸")}
          </button>
          {ordersOpen && (
            <div className="mem-orders-list">
              {ordersFailed && <div className="mem-orders-empty">订单加载失败，请稍后再试</div>}
              {visibleOrders.length === 0 && !ordersFailed ? (
                <div className="mem-orders-empty">暂无订单记录</div>
              ) : (
                visibleOrders.map((order) => (
                  <div key={String(order.id)} className="mem-order-row">
                    <div className="mem-order-left">
                      <div className="mem-order-desc">{orderTitle(order)}</div>
                      <div className="mem-order-date">{order.createdAt !== null ? zhDate(order.createdAt) : ""}</div>
                    </div>
                    <div className="mem-order-right">
                      <span className="mem-order-amount">¥{yuan(order.amount)}</span>
                      <span className={`mem-order-tag mem-order-tag-${order.status}`}>
                        {order.status === "paid" ? "已支付" : "已退款"}
                      </span>
                      {canRefund(order, now) && (
                        <span className="mem-order-refund-area">
                          {refundConfirm === order.id ? (
                            <>
                              <button type="button" className="mem-btn mem-btn-sm mem-btn-danger" onClick={() => void refund(order)}>
                                确认退款
                              </button>
                              <button type="button" className="mem-btn mem-btn-sm mem-btn-cancel" onClick={() => setRefundConfirm(null)}>
                                取消
                              </button>
                            </>
                          ) : (
                            <button type="button" className="mem-btn mem-btn-sm mem-btn-text-danger" onClick={() => setRefundConfirm(order.id)}>
                              申请退款
                            </button>
                          )}
                        </span>
                      )}
                    </div>
                  </div>
                ))
              )}
            </div>
          )}
        </section>

        <button type="button" className="mem-cs-link" onClick={() => window.dispatchEvent(new Event("open-cs"))}>
          遇到问题？联系泽朵客服
        </button>
      </div>

      {payDialog && (
        <PayDialog
          onClose={() => {
            setPayDialog(false);
            setPaying(false);
          }}
          onDone={() => void paymentDone()}
        />
      )}
    </div>
  );
}

function RenewalConfirm({
  expiry,
  price,
  onConfirm,
  onCancel,
}: {
  expiry: string;
  price: number;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  // Escape takes back the renewal only; the view stays. It sits in the view,
  // over nothing: the view around it keeps its keys and clicks.
  useDialog(box, onCancel, { modal: false });
  return (
    <div ref={box} className="mem-confirm-box" role="alertdialog" aria-label="确认续费">
      <div>
        续费后会员将延期到 <strong>{expiry}</strong>，确认支付 ¥{price}？
      </div>
      <div className="mem-confirm-actions">
        <button type="button" className="mem-btn mem-btn-primary" onClick={onConfirm}>
          确认支付
        </button>
        <button type="button" className="mem-btn mem-btn-cancel" onClick={onCancel}>
          取消
        </button>
      </div>
    </div>
  );
}

function PayDialog({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  // Escape closes the dialog only; the view stays.
  useDialog(box, onClose);
  return (
    <div className="membership-pay-overlay invite-modal-overlay">
      <div ref={box} className="invite-modal membership-pay" role="dialog" aria-modal="true" aria-labelledby="membership-pay-title">
        <div className="invite-modal-header membership-pay-header">
          <h2 id="membership-pay-title" className="membership-pay-title">
            请在浏览器中完成支付
          </h2>
          <button type="button" className="invite-modal-close" onClick={onClose} aria-label="关闭">
            ×
          </button>
        </div>
        <p className="membership-pay-text">
          已在系统浏览器打开支付页面。
          <br />
          完成支付后会员将自动生效；若未自动刷新，请点下方按钮。
        </p>
        <button type="button" className="mem-btn mem-btn-primary mem-btn-full" onClick={onDone} data-autofocus>
          我已完成支付
        </button>
      </div>
    </div>
  );
}
