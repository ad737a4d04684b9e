import { Compass, ShieldCheck, TriangleAlert } from 'lucide-react';
import type { Frame } from '../../app/frame';
import { useEffect } from 'react';
import { announce } from '../../app/Announcer';
import { heldButton } from '../../app/heldButton';
import { STATUS } from '../../texts/home';
import { statusCard, statusCardEnd } from './homeLogic';

export interface StatusCardProps {
  frame: Frame;
  /** The account page shows the card in every tone with the alert icon and no button. */
  compact?: boolean;
}

export function StatusCard({ frame, compact = false }: StatusCardProps) {
  const { view, action } = frame;
  const card = statusCard(view);
  const alert = compact || card.tone === 'warning' || card.tone === 'danger';
  // The compact card (account page) keeps the closing words but drops the buttons.
  const wanted = statusCardEnd(view);
  const end = compact && wanted !== 'motto' ? null : wanted;
  const Icon = alert ? TriangleAlert : Compass;
  // The home page shows the card only for a warning, so it arrives together
  // with its words: said through the page's standing live region instead.
  // The account page's card is always there and is a live region itself.
  useEffect(() => {
    if (!compact) announce(card.title + ' ' + card.text);
  }, [compact, card.title, card.text]);
  return (
    <section className={`status-card ${card.tone}`} aria-live={compact ? 'polite' : undefined}>
      <span className="status-icon" aria-hidden="true">
        <Icon size={20} />
      </span>
      <div className="status-copy">
        <strong>{card.title}</strong>
        <p>{card.text}</p>
      </div>
      {end === 'restore' && (
        <button
          type="button"
          className="button secondary"
          {...heldButton(action !== '', () => void frame.runAction('restore_session'))}
        >
          <ShieldCheck size={16} aria-hidden="true" />
          {action === 'restore_session' ? STATUS.restoring : STATUS.restore}
        </button>
      )}
      {end === 'plans' && (
        <button type="button" className="button secondary" onClick={() => frame.openPage('plans')}>
          {STATUS.viewPlans}
        </button>
      )}
      {end === 'motto' && <span className="status-motto">{STATUS.takeItEasy}</span>}
    </section>
  );
}
