// What the timeline's cards may ask of the chat page.
export interface ChatActions {
  // Restart the session with this tool allowed.
  approveTool(toolName: string): void;
  canApproveTools(): boolean;
  // Show only the calls of one tool (null: all).
  filterTool(toolName: string | null): void;
}
