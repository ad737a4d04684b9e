// The records the page polls every second or two (the application snapshot,
// the routing status, the update status) are asked for with the revision the
// page holds; the native side then answers `{revision}` alone while the record
// is unchanged, or `{revision, value}` with the whole record. A poll that is
// answered with the record itself (the preview, a bridge that ignores
// `since`) is read as a changed record of no revision.

export interface PolledRecord<T> {
  /** The record to show; undefined when the one held is still current. */
  record: T | undefined;
  /** Takes the answer as the one shown: its revision becomes the one held. */
  hold(): void;
}

export class PollRevision {
  private held = 0;

  /** The arguments of the next poll. */
  args(): { since: number } {
    return { since: this.held };
  }

  /** The record shown came from elsewhere (an action's reply): the next poll asks for it whole. */
  forget(): void {
    this.held = 0;
  }

  /**
   * Reads a poll's answer. A `{revision}` answer carries nothing, whichever
   * revision is held by the time it arrives: were it overtaken by a newer
   * answer, the next poll, asked with that one's revision, is answered by it.
   */
  read<T>(reply: unknown): PolledRecord<T> {
    const answer = reply as { revision?: unknown; value?: unknown } | null;
    if (answer === null || typeof answer !== 'object' || typeof answer.revision !== 'number') {
      return { record: reply as T, hold: () => this.forget() };
    }
    const revision = answer.revision;
    if (!('value' in answer)) return { record: undefined, hold: () => undefined };
    return {
      record: answer.value as T,
      hold: () => {
        this.held = revision;
      },
    };
  }
}
