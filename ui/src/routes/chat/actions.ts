import type { HistoryContent } from '$lib/api/types';
import type { TimelineEntry, UserEntry } from '$lib/session/types';

// What the timeline's cards may ask of the chat page.
export interface ChatActions {
  // Restart the session with this tool allowed.
  approveTool(toolName: string): void;
  canApproveTools(): boolean;
  // Show only the calls of one tool (null: all).
  filterTool(toolName: string | null): void;
  // Go back to before this user message (offered only while a rewind is possible).
  rewindTo(entry: UserEntry): void;
  canRewind(entry: UserEntry): boolean;
  // Choosing the entries of an HTML export (by their anchors; a folded group counts as all of its
  // members): whether a choice is under way, whether these entries are chosen, and (un)choosing them.
  choosingForExport(): boolean;
  chosenForExport(anchorIds: readonly string[]): boolean;
  chooseForExport(anchorIds: readonly string[], chosen: boolean): void;
  // The full text behind a content the history store cut.
  expandContent(content: HistoryContent): Promise<string>;
  // A page of a sub-agent's own history: its newest without a cursor, else the one before the cursor.
  loadSubhistory(
    subHistoryId: string,
    beforeCursor: string | null
  ): Promise<{ entries: TimelineEntry[]; previousCursor: string | null; hasMore: boolean }>;
}
