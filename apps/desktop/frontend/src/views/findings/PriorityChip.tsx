// A priority (0-100) as a whole number in a chip coloured by severity.

export function PriorityChip({ value, severity, tooltip }: { value: number; severity: string; tooltip: string }) {
  return (
    <span className={`priority priority-${severity}`} title={tooltip}>
      {Math.round(value)}
    </span>
  );
}
