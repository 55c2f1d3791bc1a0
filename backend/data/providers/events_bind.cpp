// Binds the corporate-event family's records of the registration list.
namespace qx {
namespace prov {
void bind_events_em();
void bind_events_baidu();
void bind_events_yahoo();
}  // namespace prov

void bind_cnevents_providers() {
  prov::bind_events_em();
  prov::bind_events_baidu();
  prov::bind_events_yahoo();
}

}  // namespace qx
