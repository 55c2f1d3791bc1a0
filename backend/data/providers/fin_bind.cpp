// Binds the financial-statement family's records of the registration list.
namespace qx {
namespace prov {
void bind_fin_em();
void bind_fin_ths();
void bind_fin_yahoo();
}  // namespace prov

void bind_finst_providers() {
  prov::bind_fin_em();
  prov::bind_fin_ths();
  prov::bind_fin_yahoo();
}

}  // namespace qx
