#include "sip/transfer.hpp"

#include <utility>

#include "sip/wire.hpp"

namespace quarlo::sip {

namespace {

Json code_and_reason(std::uint16_t code, const std::optional<std::string>& reason) {
  Json args = {{"code", code}};
  put_optional(args, "reason", reason);
  return args;
}

}  // namespace

Json TransferTarget::to_json() const {
  if (const auto* aor = std::get_if<Aor>(&form)) return Json{{"aor", aor->aor}};
  return std::get<Uri>(form).uri;
}

void TransferDial::insert_into(Json& args) const {
  put_headers(args, "headers", headers);
  put_optional(args, "next_hop", next_hop);
  put_optional(args, "from", from);
  put_optional(args, "from_display", from_display);
  put_optional(args, "p_asserted_identity", p_asserted_identity);
  put_optional(args, "number_policy", number_policy);
  put_optional(args, "format", format);
  if (privacy) args["privacy"] = wire_name(*privacy);
}

std::expected<std::optional<TransferTarget>, std::string> transfer_target_of(
    std::string_view context, const std::optional<std::string>& uri, const std::optional<std::string>& aor) {
  if (uri && aor) return std::unexpected(std::string(context) + " takes a target URI or aor=, not both");
  if (uri) return TransferTarget(TransferTarget::Uri{*uri});
  if (aor) return TransferTarget(TransferTarget::Aor{*aor});
  return std::nullopt;
}

std::expected<TransferTarget, std::string> replacement_target(const std::optional<std::string>& uri,
                                                              const std::optional<std::string>& aor) {
  auto target = transfer_target_of("replace_peer", uri, aor);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return std::unexpected(std::string("replace_peer requires a target URI or aor="));
  return std::move(**target);
}

std::expected<std::variant<AcceptReferController, AcceptReferDialing>, std::string> accept_refer_mode(
    AcceptReferArgs args) {
  if (args.mode && *args.mode == "controller") {
    if (args.target || args.profile || args.aor || args.dial_given) {
      return std::unexpected(std::string("accept_refer mode \"controller\" dials no leg: it takes timeout only"));
    }
    return AcceptReferController{args.timeout};
  }
  if (args.timeout) return std::unexpected(std::string("accept_refer timeout applies to mode \"controller\""));
  auto target = transfer_target_of("accept_refer", args.target, args.aor);
  if (!target) return std::unexpected(std::move(target.error()));
  return AcceptReferDialing{std::move(*target), std::move(args.mode), std::move(args.profile)};
}

Json refer_args(std::string_view to) { return Json{{"to", to}}; }

Json accept_refer_dialing_args(const std::optional<TransferTarget>& target,
                               const std::optional<std::string>& mode,
                               const std::optional<std::string>& profile,
                               const TransferDial& dial) {
  Json args = Json::object();
  if (target) args["target"] = target->to_json();
  put_optional(args, "mode", mode);
  put_optional(args, "profile", profile);
  dial.insert_into(args);
  return args;
}

Json accept_refer_controller_args(std::optional<std::uint32_t> timeout) {
  Json args = {{"mode", "controller"}};
  put_optional(args, "timeout", timeout);
  return args;
}

Json reject_refer_args(std::uint16_t code, const std::optional<std::string>& reason) {
  return code_and_reason(code, reason);
}

Json complete_refer_args(std::uint16_t code, const std::optional<std::string>& reason) {
  return code_and_reason(code, reason);
}

Json replace_peer_args(const TransferTarget& target, std::optional<bool> replace_a_leg,
                       const std::optional<std::string>& profile,
                       std::optional<std::uint32_t> timeout, const TransferDial& dial) {
  Json args = {{"target", target.to_json()}};
  put_optional(args, "replace_a_leg", replace_a_leg);
  put_optional(args, "profile", profile);
  put_optional(args, "timeout", timeout);
  dial.insert_into(args);
  return args;
}

}  // namespace quarlo::sip
