// The "Load more" button under a list of the Compare tab.

import { formatCount } from "../../format";

export function LoadMore({ remaining, onPress }: { remaining: number; onPress: () => void }) {
  return (
    <button type="button" className="btn btn-ghost load-more" onClick={onPress}>
      Load more ({formatCount(remaining)} remaining)
    </button>
  );
}
