// The product's web site, where every rule has a page under /rules/{id}. One
// setting, on the same site as the crawler's bot information page.

export const RULE_SITE = "https://marrowlark.app";

export const ruleSiteHost = new URL(RULE_SITE).hostname;

export function rulePageUrl(id: string): string {
  return `${RULE_SITE}/rules/${encodeURIComponent(id)}`;
}
