// Tokenizing SQL with TSQLParser: every statement the driver prepares goes through it
// (parameter markers, clause search, macros), so lexems per second bound statement set-up.
#include "BenchMain.h"

#include "KyParser.h"

namespace {

// About 2 KB of a reporting query: joins, a sub-query, strings, comments, numbers,
// parameters, a dollar-quoted literal and quoted identifiers.
UnicodeString SelectText() {
  UnicodeString text =
      u"/* monthly revenue by region */\n"
      u"SELECT c.customer_id, c.\"Display Name\", r.region_name,\n"
      u"       SUM(o.amount * (1 - COALESCE(o.discount, 0.0))) AS net_amount,\n"
      u"       COUNT(DISTINCT o.order_id) AS orders, MAX(o.created_at) AS last_order,\n"
      u"       CASE WHEN SUM(o.amount) > 10000.50 THEN 'gold' WHEN SUM(o.amount) > 1000 THEN 'silver'\n"
      u"            ELSE 'bronze' END AS tier, $tag$free text; with 'quotes'$tag$ AS note\n"
      u"FROM public.customers c\n"
      u"  INNER JOIN public.orders o ON o.customer_id = c.customer_id AND o.status <> 'cancelled'\n"
      u"  LEFT OUTER JOIN public.regions r ON r.region_id = c.region_id\n"
      u"  LEFT JOIN LATERAL (SELECT p.payment_id, p.paid_at FROM public.payments p\n"
      u"                     WHERE p.order_id = o.order_id ORDER BY p.paid_at DESC LIMIT 1) lp ON TRUE\n"
      u"WHERE o.created_at >= :date_from AND o.created_at < :date_to -- half-open range\n"
      u"  AND (c.country_code IN ('DE', 'AT', 'CH', 'FR', 'IT') OR c.vip IS NOT NULL)\n"
      u"  AND NOT EXISTS (SELECT 1 FROM public.blocked_customers b WHERE b.customer_id = c.customer_id)\n"
      u"  AND o.amount BETWEEN 0.01 AND 1e9 AND c.email LIKE '%@example.com'\n"
      u"GROUP BY c.customer_id, c.\"Display Name\", r.region_name\n"
      u"HAVING COUNT(*) >= ? AND SUM(o.amount) / NULLIF(COUNT(*), 0) > 12.5\n";
  // Pad with further predicates to reach about 2 KB.
  text += u"  AND SUM(CASE WHEN o.channel = 'web' THEN o.amount ELSE 0 END) >= 0\n";
  text += u"  AND SUM(CASE WHEN o.channel = 'shop' THEN o.amount ELSE 0 END) >= 0\n";
  text += u"  AND MIN(o.created_at) > TIMESTAMP '2000-01-01 00:00:00'\n";
  text += u"  AND MAX(o.amount) < 99999999.99 /* sanity bound */\n";
  text += u"  AND COUNT(o.order_id) FILTER (WHERE o.amount > 250 AND o.currency = 'EUR') >= 0\n";
  text += u"  AND SUM(COALESCE(o.shipping_cost, 0) + COALESCE(o.handling_fee, 0)) >= 0\n";
  text += u"  AND MAX(LENGTH(c.notes)) < 32768 AND MIN(c.\"Created On\") IS NOT NULL\n";
  text += u"  AND AVG(o.amount) <> -1 AND STRING_AGG(o.channel, ', ') <> ''\n";
  text += u"UNION ALL\n";
  text += u"SELECT 0, 'total', NULL, SUM(o.amount), COUNT(*), MAX(o.created_at), NULL, NULL\n";
  text += u"FROM public.orders o WHERE o.created_at >= :date_from AND o.created_at < :date_to\n";
  text += u"ORDER BY net_amount DESC NULLS LAST, c.customer_id\n";
  text += u"LIMIT 500 OFFSET 0 FOR UPDATE OF c";
  return text;
}

// One pass over the text per iteration; blanks are skipped as the driver does.
void BM_SQLParser_Lex(benchmark::State& state) {
  const UnicodeString text = SelectText();
  TSQLParser parser(text);
  parser.SetOmitBlank(state.range(0) == 0);
  // Without the keyword tables every word would lex as an identifier, and fast.
  Integer selects = 0;
  while (Integer code = parser.GetNextToken()) selects += code == lxSELECT;
  if (selects != 4) {
    state.SkipWithError("SELECT not recognised: keyword tables missing");
    return;
  }
  Int64 lexems = 0;
  for (auto _ : state) {
    parser.ToBegin();
    Integer code;
    while ((code = parser.GetNextToken()) != lkEnd) {
      benchmark::DoNotOptimize(code);
      ++lexems;
    }
  }
  state.SetItemsProcessed(lexems);
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(text.size() * sizeof(char16_t)));
  state.counters["chars"] = static_cast<double>(text.size());
  state.counters["lexems"] = state.iterations() ? static_cast<double>(lexems / state.iterations()) : 0.0;
}

// Statement set-up as the driver does it: a new tokenizer over the text, then one pass.
void BM_SQLParser_CreateAndLex(benchmark::State& state) {
  const UnicodeString text = SelectText();
  Int64 lexems = 0;
  for (auto _ : state) {
    TSQLParser parser(text);
    while (parser.GetNextToken() != lkEnd) ++lexems;
  }
  state.SetItemsProcessed(lexems);
}

}  // namespace

BENCHMARK(BM_SQLParser_Lex)->ArgName("blanks")->Arg(0)->Arg(1);
BENCHMARK(BM_SQLParser_CreateAndLex);

HARLIX_BENCHMARK_MAIN();
