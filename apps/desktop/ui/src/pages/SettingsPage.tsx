// Placeholder until this view is built.
export default function SettingsPage() {
  return <div className="h-full" data-view="SettingsPage" />;
}
