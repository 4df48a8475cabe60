// Requests beside the operation loop: each runs on a thread of its own and hands its answer
// back through a channel that wakes the loop, which stores it when it comes. A call past its
// deadline is stopped through its flag; the loop's end stops them all.
#include <fmt/format.h>

#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/turn/turn_state.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {

std::optional<std::pair<std::string, std::uint32_t>> Engine::asked_in(const SideOutcome& o) {
    if (!o.session_id) return std::nullopt;
    return std::pair{*o.session_id, o.turn_seq};
}

Engine::AuxReply Engine::read_side_answer(const llm::LlmProvider& via, llm::ChatRequest req,
                                          const CancelFlag& flag) {
    AuxReply out;
    auto created = via.create_message(std::move(req), flag);
    if (!created) {
        out.status = flag.is_cancelled() ? AuxReply::Status::Cancelled : AuxReply::Status::Failed;
        out.error = created.error().to_string();
        return out;
    }
    auto stream = std::move(created.value());
    while (auto item = stream->next()) {
        if (!item->ok()) {
            out.stream_error = item->error().to_string();
            break;
        }
        if (auto* d = std::get_if<llm::TextDelta>(&item->value())) {
            out.text += d->text;
        } else if (auto* u = std::get_if<llm::Usage>(&item->value())) {
            out.input_tokens = u->input_tokens;
            out.output_tokens = u->output_tokens;
        } else if (std::holds_alternative<llm::Done>(item->value())) {
            break;
        }
    }
    if (flag.is_cancelled()) out.status = AuxReply::Status::Cancelled;
    return out;
}

bool Engine::side_running(SideKind kind) const {
    for (const auto& j : side_jobs_)
        if (j.kind == kind) return true;
    return false;
}

void Engine::start_side_call(SideKind kind, std::string input, std::uint32_t max_answer,
                             std::chrono::milliseconds bound, SideOutcome seed) {
    auto via = classifier.client();
    if (kind == SideKind::ProjectIntro && !via) via = provider;
    seed.kind = kind;
    seed.model_id = secondary_model.value_or(model);
    seed.job = ++side_seq_;
    seed.session_id = session_id;
    seed.turn_seq = turn_seq;
    if (!via) {
        seed.reply.status = AuxReply::Status::Failed;
        seed.reply.error = "no provider for background requests";
        side_done_.try_send(std::move(seed));
        return;
    }
    llm::ChatRequest req;
    req.model = seed.model_id;
    req.messages.push_back(llm::ChatMessage::user(std::move(input)));
    req.max_tokens = max_answer;
    req.stream = false;
    req.disable_thinking = true;

    auto& job = side_jobs_.emplace_back();
    job.id = seed.job;
    job.kind = kind;
    job.deadline = std::chrono::steady_clock::now() + bound;
    // The introduction first asks the store whether today's is there already: the store's
    // answer is awaited here, off the loop, and a Cancel of the call ends that wait too.
    std::optional<persistence::PersistTx> store;
    if (kind == SideKind::ProjectIntro) store = persist_tx;
    job.thread = std::jthread([via = std::move(via), req = std::move(req), flag = job.flag,
                               out = std::move(seed), done = side_done_, store,
                               persist_wait = timings.persist_wait]() mutable {
        zv::runtime::name_this_thread("zv-side");
        if (store) {
            auto [reply, answer] =
                reply_channel<persistence::reply_t<persistence::msg::GetProjectIntro>>();
            if (store->send(persistence::msg::GetProjectIntro{out.project_id, std::move(reply)})) {
                const auto until = std::chrono::steady_clock::now() + persist_wait;
                while (!flag.is_cancelled() && std::chrono::steady_clock::now() < until) {
                    auto got = answer.recv_for(std::chrono::milliseconds(50));
                    if (!got) continue;
                    if (got->ok() && got->value()) {
                        const auto& rec = *got->value();
                        out.current = rec.updated_at.substr(0, 10) == out.day &&
                                      rec.tech_stack == out.tech_stack;
                    }
                    break;
                }
            }
        }
        if (!out.current) out.reply = read_side_answer(*via, std::move(req), flag);
        done.send(std::move(out));
    });
}

void Engine::serve_side_calls() {
    for (;;) {
        auto got = side_done_.try_recv();
        if (!got.value) break;
        serve_side_outcome(std::move(*got.value));
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& j : side_jobs_) {
        if (j.timed_out || now < j.deadline) continue;
        j.timed_out = true;
        j.flag.cancel();
    }
}

void Engine::serve_side_outcome(SideOutcome o) {
    {
        bool timed_out = false;
        for (auto it = side_jobs_.begin(); it != side_jobs_.end(); ++it) {
            if (it->id != o.job) continue;
            timed_out = it->timed_out;
            side_jobs_.erase(it);  // its thread has sent its last word: the join is immediate
            break;
        }
        if (timed_out && o.reply.status == AuxReply::Status::Cancelled)
            o.reply.status = AuxReply::Status::TimedOut;
        if (o.kind == SideKind::ProjectIntro) {
            store_project_intro(o);
            return;
        }
        if (o.kind == SideKind::Classification) {
            store_classification(o);
            return;
        }
        // The summary's positions hold while no message was removed since it was asked for,
        // and only in the conversation it summarises.
        const auto& r = o.reply;
        if (r.input_tokens || r.output_tokens)
            record_usage(UsageScenario::Compression, o.model_id, r.input_tokens, r.output_tokens,
                         asked_in(o));
        if (o.session_id != session_id) {
            lg().info("Engine: the turn summary came after its session was left; dropped");
        } else if (o.epoch != messages.epoch()) {
            lg().info("Engine: the history changed while the turn summary was written; dropped");
        } else {
            std::string reply;
            switch (r.status) {
                case AuxReply::Status::TimedOut:
                    reply = "[compression timed out]";
                    break;
                case AuxReply::Status::Failed:
                    lg().warn("Engine: compact LLM call failed: {}", r.error);
                    reply = "[compression unavailable]";
                    break;
                case AuxReply::Status::Cancelled:
                    reply = "[compression cancelled]";
                    break;
                case AuxReply::Status::Answered:
                    reply = r.text.empty() ? "[compression failed]" : r.text;
                    break;
            }
            store_turn_summary(reply, o.upto);
        }
        if (summary_wanted_) {
            auto [start, epoch] = *summary_wanted_;
            summary_wanted_.reset();
            if (epoch == messages.epoch()) request_turn_summary(start);
        }
    }
}

context::ClassificationResult Engine::classify_turn(const Turn& t) {
    ++turns_set_up_;
    if (auto local = classifier.without_model(t.content)) return local->result;
    auto stand_in = context::DomainClassifier::fallback(t.content).result;
    if (side_running(SideKind::Classification)) {
        lg().info("Engine: the previous classification still runs; keyword rules for this turn");
        return stand_in;
    }
    std::vector<std::string> excerpt;
    for (auto it = messages.rbegin(); it != messages.rend() && excerpt.size() < 5; ++it)
        if (it->role == llm::ChatRole::User) excerpt.insert(excerpt.begin(), it->content);

    auto& job = side_jobs_.emplace_back();
    job.id = ++side_seq_;
    job.kind = SideKind::Classification;
    // classify bounds its own wait by the classifier's time-out; this deadline is a backstop.
    job.deadline =
        std::chrono::steady_clock::now() + classifier.timeout() + std::chrono::seconds(1);
    classification_.emplace();
    classification_->job = job.id;
    classification_->turn_id = t.id;
    classification_->turn_number = turns_set_up_;
    classification_->place = here();
    classification_->stand_in = stand_in;
    SideOutcome seed;
    seed.kind = SideKind::Classification;
    seed.job = job.id;
    seed.model_id = classifier.model();
    seed.session_id = session_id;
    seed.turn_seq = turn_seq + 1;  // the turn's user message is numbered after the prompt is set
    job.thread =
        std::jthread([asker = classifier, prompt = t.content, excerpt = std::move(excerpt),
                      flag = job.flag, out = std::move(seed), done = side_done_]() mutable {
            zv::runtime::name_this_thread("zv-side");
            // classify logs its outcome and falls back on the keyword rules by itself.
            auto c = asker.classify(prompt, excerpt, flag);
            out.reply.input_tokens = c.input_tokens;
            out.reply.output_tokens = c.output_tokens;
            if (c.from_model) {
                out.classified = c.result;
            } else {
                out.reply.status =
                    flag.is_cancelled() ? AuxReply::Status::Cancelled : AuxReply::Status::Failed;
                out.reply.error = "keyword rules used";
            }
            done.send(std::move(out));
        });

    // The answer is waited for briefly, as bookkeeping never holds the user's turn; what else the
    // side calls answer meanwhile is stored.
    const auto until = std::chrono::steady_clock::now() + timings.classifier_wait;
    while (!classification_->settled) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        auto got = side_done_.recv_for(until - now);
        if (got.value) serve_side_outcome(std::move(*got.value));
    }
    if (classification_->answer) return *classification_->answer;
    if (!classification_->settled)
        lg().info("Engine: no classification within {} ms; the turn goes on with the keyword rules",
                  timings.classifier_wait.count());
    return stand_in;
}

void Engine::store_classification(SideOutcome& o) {
    const auto& r = o.reply;
    if (r.input_tokens || r.output_tokens)
        record_usage(UsageScenario::Classifier, o.model_id, r.input_tokens, r.output_tokens,
                     asked_in(o));
    if (!classification_ || classification_->job != o.job) return;
    auto& w = *classification_;
    w.settled = true;
    w.answer = std::move(o.classified);
    // A late answer is the tracked domain while its turn is the latest one of the session the
    // engine is still on.
    if (w.answer && w.turn_number == turns_set_up_ && w.place.session_id == session_id &&
        current_domain != w.answer->domain) {
        lg().info("Engine: classified user input domain={} confidence={} (after the turn began)",
                  context::domain_display(w.answer->domain), w.answer->confidence);
        current_domain = w.answer->domain;
    }
    if (w.memory) {
        auto [prompt, answer] = std::move(*w.memory);
        auto reading = w.answer.value_or(w.stand_in);
        auto place = std::move(w.place);
        classification_.reset();
        remember_turn(place, prompt, answer, reading);
    }
}

bool Engine::settle_classification(Turn& t) {
    serve_side_calls();
    if (!classification_ || classification_->turn_id != t.id) return true;
    auto& w = *classification_;
    if (!w.settled) {
        w.memory = {t.content, t.answer_text};
        return false;
    }
    if (w.answer) t.classification = *w.answer;
    classification_.reset();
    return true;
}

std::chrono::steady_clock::time_point Engine::side_deadline() const {
    auto at = std::chrono::steady_clock::time_point::max();
    for (const auto& j : side_jobs_)
        if (!j.timed_out) at = std::min(at, j.deadline);
    return at;
}

void Engine::cancel_side_calls() {
    // Esc stops what runs beside the loop as well: each call ends within its reader's poll and
    // answers as cancelled, which is stored as any other answer is.
    for (auto& j : side_jobs_) j.flag.cancel();
}

void Engine::stop_side_calls() {
    for (auto& j : side_jobs_) j.flag.cancel();
    side_jobs_.clear();
    summary_wanted_.reset();
    while (side_done_.try_recv().value) {
    }
    // A turn whose classification did not come in time is remembered with the keyword rules.
    if (classification_ && classification_->memory) {
        auto [prompt, answer] = std::move(*classification_->memory);
        auto reading = classification_->stand_in;
        auto place = std::move(classification_->place);
        classification_.reset();
        remember_turn(place, prompt, answer, reading);
    }
    classification_.reset();
}

}  // namespace zv::core
