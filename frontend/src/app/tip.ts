/**
 * The hover and focus tooltip of an icon button whose label already names
 * it. The style sheet draws it from `data-tip`: a `title` would reach
 * assistive technology as a second copy of the name.
 */
export const tip = (text: string) => ({ 'data-tip': text });
