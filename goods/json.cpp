#include "goods/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "ekvo/ports.h"

namespace ekvo::goods {

namespace {

using nlohmann::json;

// An amount of a record: a JSON number with its decimals (12.50), or a
// decimal text; null for a column the model keeps no value for. A double
// holds every amount a register can sum (far under 2^53 kopecks) exactly
// enough for rounding to the unit to give the written figure back.
// The same bound for both forms, so that what is read as text is written as
// a number that reads back.
constexpr int64_t kLargestScaled = 9'000'000'000'000'000;

bool Scaled(const json& v, int decimals, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return true;
  }
  if (v.is_string()) {
    const auto s = ParseScaled(v.get<std::string>(), decimals, true);
    if (!s || *s > kLargestScaled || *s < -kLargestScaled) return false;
    out = *s;
    return true;
  }
  if (!v.is_number()) return false;
  const double scale = std::pow(10.0, decimals);
  const double d = v.get<double>() * scale;
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(kLargestScaled)) return false;
  out = std::llround(d);
  return true;
}

bool Whole(const json& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return true;
  }
  if (v.is_string()) {
    // A goods code of 18 digits is written as a text.
    const std::string& s = v.get_ref<const std::string&>();
    int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || error != std::errc() || end != s.data() + s.size() || value < 0) return false;
    out = value;
    return true;
  }
  // Article numbers, goods codes, departments and tax groups are never
  // below 0 (a goods code above 2^63 wraps below it).
  if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
  out = v.get<int64_t>();
  return true;
}

bool Text(const json& object, const char* key, std::string& out, std::string& why) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) {
    why = fmt::format("\"{}\" is missing or not a text", key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool Article(const json& a, GoodsRow& row, std::string& why) {
  if (!a.is_object()) {
    why = "an article is not an object";
    return false;
  }
  auto field = [&](const char* key) -> const json& {
    static const json kNull;
    const auto it = a.find(key);
    return it == a.end() ? kNull : *it;
  };
  int64_t department = 1, taxGroup = 1;
  struct Amount {
    const char* key;
    int decimals;
    int64_t* slot;
  };
  const Amount amounts[] = {
      {"price", 2, &row.price},          {"quantity", 3, &row.quantity},     {"sold_qty", 3, &row.soldQty},
      {"sold_sum", 2, &row.soldSum},     {"paid_qty", 3, &row.paidQty},      {"paid_sum", 2, &row.paidSum},
      {"discount_sale", 2, &row.discountSale},   {"markup_sale", 2, &row.markupSale},
      {"discount_payout", 2, &row.discountPayout}, {"markup_payout", 2, &row.markupPayout},
  };
  for (const Amount& m : amounts) {
    if (!Scaled(field(m.key), m.decimals, *m.slot)) {
      why = fmt::format("an article's \"{}\" is not an amount", m.key);
      return false;
    }
  }
  if (!Whole(field("article"), row.article) || !Whole(field("code"), row.code) ||
      !Whole(field("department"), department) || !Whole(field("tax_group"), taxGroup) ||
      department > INT32_MAX || taxGroup > INT32_MAX) {
    why = "an article's number, code, department or tax group is not a whole number";
    return false;
  }
  if (!field("name").is_string()) {
    why = "an article has no name";
    return false;
  }
  row.name = field("name").get<std::string>();
  row.department = static_cast<int32_t>(department);
  row.taxGroup = static_cast<int32_t>(taxGroup);
  const json& single = field("single_sale");
  row.singleSale = single.is_boolean() ? single.get<bool>() : false;
  return true;
}

}  // namespace

std::string JsonString(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonString(members[i].first) + ": " + members[i].second;
  }
  out += "}";
  return out;
}

std::string JsonLines(const std::vector<std::string>& values, bool whole) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + values[i];
  if (!whole) return out + "\n";
  return out + (values.empty() ? "]\n" : "\n]\n");
}

std::string GoodsJson(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules, bool whole) {
  auto kept = [&](Column c, std::string text) { return KeepsColumn(rules, c) ? text : std::string("null"); };
  std::vector<std::string> objects;
  objects.reserve(rows.size());
  for (const GoodsRow& r : rows) {
    std::vector<std::pair<std::string, std::string>> m = {
        {"article", kept(Column::Article, std::to_string(r.article))},
        {"code", JsonString(std::to_string(r.code))},
        {"name", JsonString(r.name)},
        {"price", FormatScaled(r.price, 2)},
        {"quantity", FormatScaled(r.quantity, 3)},
        {"department", kept(Column::Department, std::to_string(r.department))},
        {"tax_group", std::to_string(r.taxGroup)},
        {"single_sale", kept(Column::SingleSale, r.singleSale ? "true" : "false")},
        {"sold_qty", FormatScaled(r.soldQty, 3)},
        {"sold_sum", FormatScaled(r.soldSum, 2)},
        {"paid_qty", FormatScaled(r.paidQty, 3)},
        {"paid_sum", FormatScaled(r.paidSum, 2)},
    };
    if (withDiscounts) {
      m.insert(m.end(), {{"discount_sale", FormatScaled(r.discountSale, 2)},
                         {"markup_sale", FormatScaled(r.markupSale, 2)},
                         {"discount_payout", FormatScaled(r.discountPayout, 2)},
                         {"markup_payout", FormatScaled(r.markupPayout, 2)}});
    }
    objects.push_back(JsonObject(m));
  }
  return JsonLines(objects, whole);
}

std::string SalesJson(const SalesRecord& record, const ModelRules* rules) {
  std::string articles = GoodsJson(record.articles, record.withDiscounts, rules);
  while (!articles.empty() && articles.back() == '\n') articles.pop_back();
  std::vector<std::pair<std::string, std::string>> members = {{"id", JsonString(record.id)}};
  if (record.seq > 0) {
    members.emplace_back("seq", std::to_string(record.seq));
    members.emplace_back("outbox", JsonString(record.outbox));
  }
  members.insert(members.end(), {{"shop", JsonString(record.shop)},
                                 {"register", JsonString(record.reg)},
                                 {"model", JsonString(record.model)},
                                 {"factoryNumber", JsonString(record.factoryNumber)},
                                 {"readAt", JsonString(record.readAt)},
                                 {"articles", articles}});
  return JsonObject(members);
}

bool ReadSalesJson(std::string_view payload, SalesRecord& out, std::string& why) {
  const json j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "not a JSON object";
    return false;
  }
  SalesRecord r;
  if (!Text(j, "id", r.id, why) || !Text(j, "shop", r.shop, why) || !Text(j, "register", r.reg, why) ||
      !Text(j, "readAt", r.readAt, why))
    return false;
  if (j.contains("model") && j["model"].is_string()) r.model = j["model"].get<std::string>();
  if (j.contains("factoryNumber") && j["factoryNumber"].is_string())
    r.factoryNumber = j["factoryNumber"].get<std::string>();
  if (const auto seq = j.find("seq"); seq != j.end()) {
    if (!seq->is_number_integer() || seq->get<int64_t>() < 1) {
      why = "\"seq\" is not a record's number (1 or more)";
      return false;
    }
    r.seq = seq->get<int64_t>();
    if (!Text(j, "outbox", r.outbox, why)) return false;
  }
  const auto articles = j.find("articles");
  if (articles == j.end() || !articles->is_array()) {
    why = "\"articles\" is missing or not a list";
    return false;
  }
  for (const json& a : *articles) {
    GoodsRow row;
    if (!Article(a, row, why)) return false;
    if (a.contains("discount_sale")) r.withDiscounts = true;
    r.articles.push_back(std::move(row));
  }
  r.payload = std::string(payload);
  out = std::move(r);
  return true;
}

std::string ReportsJson(const std::array<bool, 3>& printed) {
  return JsonObject({{"501", printed[0] ? "true" : "false"},
                     {"502", printed[1] ? "true" : "false"},
                     {"503", printed[2] ? "true" : "false"}});
}

std::string InfoJson(const SessionOptions& session, const RegisterInfo& info) {
  std::vector<std::pair<std::string, std::string>> members = {{"port", std::to_string(session.port)}};
  if (const std::string url = ekvo::PortUrlText(session.port); !url.empty()) members.emplace_back("url", JsonString(url));
  members.insert(members.end(), {{"rate", std::to_string(session.rate)},
                                 {"model", JsonString(session.model)},
                                 {"version", JsonString(session.version)},
                                 {"model_version", JsonString(info.modelVers)},
                                 {"factory_number", JsonString(info.factoryNumber)},
                                 {"z_reports_printed", info.reports ? ReportsJson(*info.reports) : "null"},
                                 {"bar_code_length", std::to_string(info.barLength)}});
  return JsonObject(members);
}

}  // namespace ekvo::goods
