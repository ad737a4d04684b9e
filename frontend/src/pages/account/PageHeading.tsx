import type { ReactNode } from 'react';

// The heading every content page opens with: eyebrow, title, lead and the
// page's icon. `titleId` names the title for the section's aria-labelledby.
export function PageHeading(props: {
  titleId: string;
  eyebrow: string;
  title: string;
  lead: string;
  icon: ReactNode;
}) {
  return (
    <header className="page-heading">
      <div>
        <p className="eyebrow">{props.eyebrow}</p>
        <h2 id={props.titleId}>{props.title}</h2>
        <p className="page-lead">{props.lead}</p>
      </div>
      <span className="page-heading-icon" aria-hidden="true">
        {props.icon}
      </span>
    </header>
  );
}
