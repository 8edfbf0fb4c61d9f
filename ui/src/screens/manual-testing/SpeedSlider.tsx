// The motor speed slider: each movement shows the value, the release sends it.

export function SpeedSlider({
  label,
  value,
  disabled = false,
  onDrag,
  onRelease,
}: {
  label: string;
  value: number;
  disabled?: boolean;
  onDrag: (value: number) => void;
  onRelease: (value: number) => void;
}) {
  return (
    <label className="field">
      <span>{label}</span>
      <input
        type="range"
        aria-label="Speed"
        min={0}
        max={100}
        step={1}
        disabled={disabled}
        value={value}
        onChange={(e) => onDrag(Number(e.target.value))}
        onPointerUp={(e) => onRelease(Number(e.currentTarget.value))}
        onKeyUp={(e) => onRelease(Number(e.currentTarget.value))}
      />
    </label>
  );
}
