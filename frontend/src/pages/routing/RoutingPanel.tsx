import { useEffect, useRef, useState } from 'react';
import { ArrowDown, ArrowUp, LoaderCircle, Plus, Settings2, SlidersHorizontal, Trash2, X } from 'lucide-react';
import type { RoutingController } from '../../app/frame';
import type { CustomRule, RoutingMode } from '../../api/types';
import { DIALOG, KINDS, MODES, ROUTING } from '../../texts/routing';
import { useModal } from '../account/useModal';
import { heldButton } from '../../app/heldButton';
import { announce } from '../../app/Announcer';
import { ruleTargets, validateRules } from './validateRules';

export interface RoutingPanelProps {
  controller: RoutingController;
  disabled: boolean;
  /** The group the user picked on the home page (none until one is picked), sent with a mode switch. */
  ruleGroup?: string;
}

const targetLabel = (target: string) => (target === 'DIRECT' ? ROUTING.direct : target === 'REJECT' ? ROUTING.reject : target);

export function RoutingPanel({ controller, disabled, ruleGroup }: RoutingPanelProps) {
  const { view, loading, busy } = controller;
  const [open, setOpen] = useState(false);
  const [rules, setRules] = useState<CustomRule[]>([]);
  const [problem, setProblem] = useState('');
  const [saved, setSaved] = useState(false);
  // The controller's error belongs in the dialog only after the dialog's own save failed.
  const [saveFailed, setSaveFailed] = useState(false);
  const savingRules = useRef(false);
  const off = busy || loading || disabled;
  const mode = view.settings.mode as RoutingMode;
  const current = MODES.find((m) => m.id === mode);
  const count = view.settings.rules.length;

  const switchMode = async (next: RoutingMode) => {
    setSaved(false);
    const chosen = MODES.find((m) => m.id === next);
    if ((await controller.save({ ...view.settings, mode: next }, ruleGroup)) && chosen) announce(chosen.label + ' ' + chosen.description);
  };

  const openDialog = () => {
    setRules(view.settings.rules.map((r) => ({ ...r })));
    setProblem('');
    setSaveFailed(false);
    setSaved(false);
    setOpen(true);
  };

  const closeDialog = () => {
    if (savingRules.current) return;
    setOpen(false);
    setRules([]);
  };
  // Shown exactly while `open`: Escape asks closeDialog (nothing while saving),
  // and a dialog the browser closes by itself is shown again, so a save that
  // fails still finds the dialog to report in.
  const dialogRef = useModal(open, closeDialog);

  const edit = (index: number, change: Partial<CustomRule>) => {
    setRules((list) => list.map((r, i) => (i === index ? { ...r, ...change } : r)));
    setProblem('');
    setSaveFailed(false);
  };
  const move = (index: number, by: number) => {
    setRules((list) => {
      const next = [...list];
      const other = index + by;
      if (other < 0 || other >= next.length) return list;
      [next[index], next[other]] = [next[other], next[index]];
      return next;
    });
  };
  const remove = (index: number) => setRules((list) => list.filter((_, i) => i !== index));
  const add = () => setRules((list) => [...list, { kind: 'DOMAIN-SUFFIX', value: '', target: 'DIRECT' }]);

  const saveRules = async () => {
    const found = validateRules(rules);
    if (found) {
      setProblem(found);
      return;
    }
    savingRules.current = true;
    const ok = await controller.save({ ...view.settings, rules: rules.map((r) => ({ ...r, value: r.value.trim() })) });
    savingRules.current = false;
    if (ok) {
      setOpen(false);
      setSaved(true);
    } else {
      setSaveFailed(true);
    }
  };

  const savedText = mode !== 'rule' ? ROUTING.savedOtherMode : view.ready ? ROUTING.savedApplied : ROUTING.savedLater;
  useEffect(() => {
    if (saved) announce(savedText);
  }, [saved, savedText]);

  // The save error shows in the dialog's problem line while it is open.
  const dialogProblem = problem || (open && saveFailed ? controller.error : '');
  const cardError = open ? '' : controller.error || view.error || '';
  const targets = ruleTargets(view.targets);
  const hints: string[] = [];
  if (!view.ready && view.targets.length === 0) hints.push(DIALOG.hintNoTargets);
  if (!view.ready && view.targets.length > 0) hints.push(DIALOG.hintTargets);
  if (mode !== 'rule') hints.push(DIALOG.hintModePrefix + (mode === 'global' ? DIALOG.global : DIALOG.direct) + DIALOG.hintModeSuffix);

  return (
    <section className="card routing-card" aria-label={ROUTING.card}>
      <header className="routing-head">
        <h2>
          <Settings2 size={17} aria-hidden="true" />
          {ROUTING.title}
        </h2>
        <button type="button" className="button ghost small" {...heldButton(off, openDialog)}>
          <SlidersHorizontal size={14} aria-hidden="true" />
          {ROUTING.manage}
          {count > 0 && <span className="count-badge">{count}</span>}
        </button>
      </header>
      <div className="mode-buttons" role="group" aria-label={ROUTING.modePicker}>
        {MODES.map((m) => (
          <button
            key={m.id}
            type="button"
            className={'mode-button' + (!loading && mode === m.id ? ' active' : '')}
            aria-pressed={!loading && mode === m.id}
            {...heldButton(off, () => void switchMode(m.id))}
          >
            {m.label}
          </button>
        ))}
      </div>
      <p className="routing-description">{loading ? ROUTING.reading : current?.description ?? ''}</p>
      <p className="routing-scope muted">{ROUTING.scope}</p>
      {busy && (
        <p className="routing-saving">
          <LoaderCircle size={14} className="spin" aria-hidden="true" />
          {ROUTING.saving}
        </p>
      )}
      {cardError !== '' && (
        <p className="routing-error" role="alert">
          {cardError}
        </p>
      )}
      {saved && <p className="routing-saved">{savedText}</p>}

      <dialog ref={dialogRef} className="routing-dialog" aria-labelledby="routing-dialog-title">
        {open && (
          <div className="dialog-body">
            <header className="dialog-head">
              <div>
                <h2 id="routing-dialog-title">{DIALOG.title}</h2>
                <p className="muted">{DIALOG.intro}</p>
              </div>
              <button type="button" className="icon-button" aria-label={DIALOG.close} {...heldButton(busy, closeDialog)}>
                <X size={16} aria-hidden="true" />
              </button>
            </header>

            <div className="dialog-scroll">
              {rules.length === 0 ? (
                <div className="rules-empty">
                  <strong>{DIALOG.emptyTitle}</strong>
                  <p className="muted">{DIALOG.emptyText}</p>
                </div>
              ) : (
                <ol className="rule-list">
                  {rules.map((rule, index) => {
                    const n = index + 1;
                    const prefix = DIALOG.rulePrefix + n;
                    const kind = KINDS.find((k) => k.id === rule.kind);
                    const offered = targets.includes(rule.target);
                    return (
                      <li key={index}>
                        <fieldset className="rule" disabled={busy}>
                          <legend>{prefix}</legend>
                          <label>
                            <span>{DIALOG.kind}</span>
                            <select aria-label={prefix + ' ' + DIALOG.kind} value={rule.kind} onChange={(e) => edit(index, { kind: e.target.value })}>
                              {KINDS.map((k) => (
                                <option key={k.id} value={k.id}>
                                  {k.label}
                                </option>
                              ))}
                            </select>
                          </label>
                          <label className="rule-value">
                            <span>{DIALOG.value}</span>
                            <input
                              aria-label={prefix + ' ' + DIALOG.value}
                              value={rule.value}
                              placeholder={kind?.example ?? ''}
                              autoCapitalize="off"
                              autoCorrect="off"
                              spellCheck={false}
                              onChange={(e) => edit(index, { value: e.target.value })}
                            />
                          </label>
                          <label>
                            <span>{DIALOG.target}</span>
                            <select aria-label={prefix + ' ' + DIALOG.target} value={rule.target} onChange={(e) => edit(index, { target: e.target.value })}>
                              {!offered && <option value={rule.target}>{targetLabel(rule.target) + DIALOG.unavailable}</option>}
                              {targets.map((t) => (
                                <option key={t} value={t}>
                                  {targetLabel(t)}
                                </option>
                              ))}
                            </select>
                          </label>
                          <div className="rule-order">
                            <span className="muted">{DIALOG.priorityPrefix + n}</span>
                            <button type="button" className="button ghost small" aria-label={DIALOG.upLabel + n} disabled={index === 0} onClick={() => move(index, -1)}>
                              <ArrowUp size={13} aria-hidden="true" />
                              {DIALOG.up}
                            </button>
                            <button
                              type="button"
                              className="button ghost small"
                              aria-label={DIALOG.downLabel + n}
                              disabled={index === rules.length - 1}
                              onClick={() => move(index, 1)}
                            >
                              <ArrowDown size={13} aria-hidden="true" />
                              {DIALOG.down}
                            </button>
                            <button type="button" className="button ghost small danger" aria-label={DIALOG.removeLabel + n} onClick={() => remove(index)}>
                              <Trash2 size={13} aria-hidden="true" />
                              {DIALOG.remove}
                            </button>
                          </div>
                        </fieldset>
                      </li>
                    );
                  })}
                </ol>
              )}

              <button type="button" className="button ghost add-rule" {...heldButton(busy, add)}>
                <Plus size={15} aria-hidden="true" />
                {DIALOG.add}
              </button>
              {hints.map((h) => (
                <p key={h} className="rule-hint muted">
                  {h}
                </p>
              ))}
            </div>
            {dialogProblem !== '' && (
              <p className="rule-problem" role="alert">
                {dialogProblem}
              </p>
            )}
            <footer className="dialog-foot">
              <span className="muted">{DIALOG.footer}</span>
              <div className="dialog-buttons">
                <button type="button" className="button secondary" {...heldButton(busy, closeDialog)}>
                  {DIALOG.cancel}
                </button>
                <button type="button" className="button primary" {...heldButton(busy, () => void saveRules())}>
                  {busy ? (
                    <>
                      <LoaderCircle size={15} className="spin" aria-hidden="true" />
                      {DIALOG.savingRules}
                    </>
                  ) : (
                    DIALOG.save
                  )}
                </button>
              </div>
            </footer>
          </div>
        )}
      </dialog>
    </section>
  );
}
