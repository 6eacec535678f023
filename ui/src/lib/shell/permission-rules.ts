// The permission-rules panel's model: the Claude CLI's allow and deny rules of the user and of the
// project, as four categories, each written back whole.

export type RuleCategory = 'allow' | 'deny' | 'projectAllow' | 'projectDeny';
export const RULE_CATEGORIES: readonly RuleCategory[] = ['allow', 'deny', 'projectAllow', 'projectDeny'];

export interface CliPermissions {
  user?: { allow?: string[]; deny?: string[] };
  project?: { allow?: string[]; deny?: string[] };
  projectError?: string | null;
}

export type RuleSet = Record<RuleCategory, string[]>;

export function ruleSet(p: CliPermissions | null): RuleSet {
  return {
    allow: p?.user?.allow ?? [],
    deny: p?.user?.deny ?? [],
    projectAllow: p?.project?.allow ?? [],
    projectDeny: p?.project?.deny ?? []
  };
}

// The arguments of `update_cli_permissions` that write one category.
export function updateArgs(category: RuleCategory, rules: string[], cwd: string | null) {
  const project = category === 'projectAllow' || category === 'projectDeny';
  return {
    scope: project ? 'project' : 'user',
    category: category === 'deny' || category === 'projectDeny' ? 'deny' : 'allow',
    rules,
    cwd: project ? cwd : null
  };
}

// The category with a rule added (trimmed; nothing for an empty or repeated one) or removed.
export function withRule(rules: readonly string[], rule: string): string[] | null {
  const text = rule.trim();
  if (!text || rules.includes(text)) return null;
  return [...rules, text];
}

export function withoutRule(rules: readonly string[], rule: string): string[] {
  return rules.filter((r) => r !== rule);
}

export function filterRules(rules: readonly string[], query: string): string[] {
  const needle = query.trim().toLocaleLowerCase();
  return needle ? rules.filter((r) => r.toLocaleLowerCase().includes(needle)) : [...rules];
}
