/*
 * Keeps databases in memory and ranks their documents against text queries with BM25. db_create
 * derives the searchable field names from the schema, doc_add tokenizes those fields and updates
 * the term statistics, and search_query splits its text the same way and scores documents from
 * those statistics. db_info, doc_add and search_query work on the one selection db_select sets for
 * the whole server, so a database must be created and selected first. The db, doc and search
 * methods take mutex_ themselves, while selected() relies on its caller holding it.
 */
#include "index.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace dev_index {
namespace {

using dev_rpc::Error;
using dev_rpc::invalid_params;

// k1 limits how much repeated occurrences of a term add to a score; b sets how strongly long
// documents are marked down.
constexpr double k1 = 1.2;
constexpr double b = 0.75;
constexpr std::int64_t default_limit = 10;

bool word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

std::vector<std::string> text_fields_of(const Json& schema) {
    if (!schema.is_object() || !schema.contains("fields") || !schema["fields"].is_array()) {
        throw Error(invalid_params, "Invalid params: schema must be an object with a \"fields\" array");
    }
    std::vector<std::string> fields;
    for (const auto& field : schema["fields"]) {
        if (!field.is_object() || !field.contains("name") || !field["name"].is_string()) {
            throw Error(invalid_params, "Invalid params: every schema field needs a string \"name\"");
        }
        auto type = field.find("field_type");
        auto indexed = field.find("indexed");
        // A text field is searchable unless "indexed" is the boolean false. A missing or
        // non-boolean "indexed" counts as true.
        const bool searchable = type != field.end() && *type == "text" &&
                                (indexed == field.end() || !indexed->is_boolean() || indexed->get<bool>());
        if (searchable) fields.push_back(field["name"].get<std::string>());
    }
    return fields;
}

// A text field may hold a string or an array of strings; anything else is stored only.
void collect_tokens(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        auto words = tokenize(value.get_ref<const std::string&>());
        out.insert(out.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (element.is_string()) collect_tokens(element, out);
        }
    }
}

}  // namespace

// A word ends at the first byte that word_byte refuses, so "Foo-bar2" gives "foo" and "bar2".
// Documents and queries both go through here, which is what lets their terms compare equal.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (unsigned char c : text) {
        if (word_byte(c)) {
            word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        } else if (!word.empty()) {
            // A moved-from string has no guaranteed content, so the clear is what makes the next
            // word start empty.
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The handlers capture this, so the Index must outlive the dispatcher's use of them.
void Index::register_methods(dev_rpc::Dispatcher& d) {
    d.add("rpc.health", [](const Json&) { return Json{{"status", "ok"}}; });
    d.add("server.ping", [this](const Json&) { return Json{{"status", "ok"}, {"version", version_}}; });
    d.add("db.list", [this](const Json&) { return db_list(); });
    d.add("db.create", [this](const Json& p) { return db_create(p); });
    d.add("db.delete", [this](const Json& p) { return db_delete(p); });
    d.add("db.select", [this](const Json& p) { return db_select(p); });
    d.add("db.info", [this](const Json&) { return db_info(); });
    d.add("doc.add", [this](const Json& p) { return doc_add(p); });
    d.add("search.query", [this](const Json& p) { return search_query(p); });
}

Json Index::db_list() {
    std::lock_guard lock(mutex_);
    Json names = Json::array();
    for (const auto& [name, db] : databases_) names.push_back(name);
    return {{"databases", std::move(names)}, {"count", databases_.size()}};
}

Json Index::db_create(const Json& params) {
    std::string name = dev_rpc::required_string(params, "name");
    if (name.empty()) throw Error(invalid_params, "Invalid params: \"name\" must not be empty");
    const Json& schema = dev_rpc::required(params, "schema");
    // The schema is checked and the database built before the lock is taken, so bad input changes
    // nothing and does not hold up other calls.
    Database db;
    db.text_fields = text_fields_of(schema);
    db.schema = schema;

    std::lock_guard lock(mutex_);
    if (databases_.contains(name)) throw Error(database_exists, "database '" + name + "' already exists");
    databases_.emplace(name, std::move(db));
    return {{"ok", true}, {"name", name}};
}

Json Index::db_delete(const Json& params) {
    std::string name = dev_rpc::required_string(params, "name");
    std::lock_guard lock(mutex_);
    if (databases_.erase(name) == 0) throw Error(unknown_database, "unknown database '" + name + "'");
    // A selection must not name an erased database, because selected() looks it up with at(),
    // which would throw std::out_of_range instead of the "no database selected" error.
    if (selected_ == name) selected_.reset();
    return {{"ok", true}, {"name", name}};
}

Json Index::db_select(const Json& params) {
    std::string name = dev_rpc::required_string(params, "name");
    std::lock_guard lock(mutex_);
    if (!databases_.contains(name)) throw Error(unknown_database, "unknown database '" + name + "'");
    selected_ = name;
    return {{"ok", true}, {"name", name}};
}

Database& Index::selected() {
    if (!selected_) throw Error(no_database_selected, "no database selected; call db.select first");
    return databases_.at(*selected_);
}

Json Index::db_info() {
    std::lock_guard lock(mutex_);
    const Database& db = selected();
    return {{"name", *selected_}, {"doc_count", db.documents.size()}, {"schema", db.schema}};
}

Json Index::doc_add(const Json& params) {
    const Json& document = dev_rpc::required(params, "document");
    if (!document.is_object()) throw Error(invalid_params, "Invalid params: \"document\" must be an object");

    std::lock_guard lock(mutex_);
    Database& db = selected();
    std::vector<std::string> tokens;
    for (const auto& field : db.text_fields) {
        if (auto it = document.find(field); it != document.end()) collect_tokens(*it, tokens);
    }
    std::unordered_map<std::string, std::uint32_t> counts;
    // Moving the strings out leaves the number of elements in tokens unchanged, so tokens.size()
    // below is still the document's length in words.
    for (auto& token : tokens) ++counts[std::move(token)];
    // Counts documents, not occurrences: a term found five times in this document raises its
    // frequency by one.
    for (const auto& [term, count] : counts) ++db.document_frequency[term];

    // The size before the push is the new document's position and so its id. documents,
    // term_counts and lengths must grow together, since search_query reads all three by that
    // position.
    const auto id = db.documents.size();
    db.documents.push_back(document);
    db.term_counts.push_back(std::move(counts));
    db.lengths.push_back(static_cast<std::uint32_t>(tokens.size()));
    db.total_length += tokens.size();
    return {{"id", id}};
}

Json Index::search_query(const Json& params) {
    const Json& query = dev_rpc::required(params, "query");
    if (!query.is_object() || !query.contains("match") || !query["match"].is_string()) {
        throw Error(invalid_params, "Invalid params: \"query\" must be an object with a string \"match\"");
    }
    const std::int64_t limit = dev_rpc::optional_int(params, "limit").value_or(default_limit);
    const std::int64_t offset = dev_rpc::optional_int(params, "offset").value_or(0);
    if (limit < 0) throw Error(invalid_params, "Invalid params: \"limit\" must not be negative");
    if (offset < 0) throw Error(invalid_params, "Invalid params: \"offset\" must not be negative");

    auto words = tokenize(query["match"].get_ref<const std::string&>());
    // Repeated query words collapse here, so "foo foo" scores the same as "foo".
    std::unordered_set<std::string> terms(words.begin(), words.end());

    std::lock_guard lock(mutex_);
    const Database& db = selected();
    const double n = static_cast<double>(db.documents.size());
    const double average_length = n > 0 ? static_cast<double>(db.total_length) / n : 0;

    std::vector<std::pair<double, std::size_t>> scored;  // score, document position
    for (std::size_t doc = 0; doc < db.documents.size(); ++doc) {
        double score = 0;
        bool matched = false;
        for (const auto& term : terms) {
            auto tf_it = db.term_counts[doc].find(term);
            if (tf_it == db.term_counts[doc].end()) continue;
            matched = true;
            // at() finds the term: doc_add raised its document frequency when it stored the term
            // in this document's counts.
            const double df = db.document_frequency.at(term);
            // Rare terms weigh more, and the added 1 keeps the logarithm positive even for a term
            // in every document. With n = 2 and df = 1 it is log(1 + 1.5 / 1.5) = log 2, about
            // 0.69.
            const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
            const double tf = tf_it->second;
            const double norm = average_length > 0 ? db.lengths[doc] / average_length : 1;
            // With tf = 1 and a document of average length (norm = 1) the fraction is 2.2 / 2.2 =
            // 1, so the term adds exactly its idf. A longer document has a larger norm and adds
            // less.
            score += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * norm));
        }
        if (matched) scored.emplace_back(score, doc);
    }
    // Best first; equal scores keep insertion order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& l, const auto& r) { return l.first > r.first; });

    Json hits = Json::array();
    // Clamping the offset first keeps first at or below the number of matches, so an offset past
    // the end gives an empty page. With 25 matches, offset 20 and limit 10, first is 20 and last
    // is 25.
    const auto first = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), scored.size());
    const auto last = std::min<std::uint64_t>(first + static_cast<std::uint64_t>(limit), scored.size());
    for (auto i = first; i < last; ++i) {
        hits.push_back({{"id", scored[i].second}, {"score", scored[i].first}, {"document", db.documents[scored[i].second]}});
    }
    // The total counts every match, not just the hits on this page, so a client can tell whether
    // more pages follow.
    return {{"total", scored.size()}, {"hits", std::move(hits)}};
}

}  // namespace dev_index
