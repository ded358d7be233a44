// The server's self-contained helpers, where a clock or a table reaches cases the black-box tests cannot:
// job retention and caps over ten minutes, ids, base64, the upscale size check, the extra-arguments
// tag, request limits, and the Host and Origin rules.
#include <gtest/gtest.h>

#include <set>

#include "server/generation.h"
#include "server/jobs.h"
#include "server/routes_native.h"
#include "server/runtime.h"
#include "server/web_policy.h"

namespace {

using json = nlohmann::json;

// Drives the job manager with no worker thread and no real time: submit queues a job, finish_front
// plays the worker, lookup asks what a client would be told. Tests move time by changing now,
// which counts seconds.
struct ManagerFixture {
    AsyncJobManager m;
    int64_t now = 1000;
    ManagerFixture() {
        // The clock captures this fixture's address, so a fixture must stay where it was built; a
        // copy's clock would go on reading the original's time.
        m.clock = [this] { return now; };
    }

    // The manager keeps the same object that is returned here, so a test can watch its status
    // change, and can still read its id after the manager has dropped it.
    std::shared_ptr<AsyncGenerationJob> submit() {
        auto job = std::make_shared<AsyncGenerationJob>();
        EXPECT_TRUE(submit_async_job(m, job));
        return job;
    }

    // What the worker does with the job at the front of the queue.
    void finish_front(AsyncJobStatus status, const std::string& output = "x") {
        // The id is copied because pop_front destroys the element that front refers to. The queue
        // must not be empty.
        const std::string id = m.queue.front();
        m.queue.pop_front();
        // Leaving the queue does not remove a job from the jobs map, which is where a finished job
        // stays readable. If the id were absent, at would throw.
        AsyncGenerationJob& job = *m.jobs.at(id);
        job.status = status;
        job.finished_at = now;
        if (status == ASYNC_JOB_COMPLETED) {
            job.outputs = {output};
        }
        // Called last, once status, finish time and outputs are in place, so that the manager is
        // told about a complete record.
        note_job_finished(m, job);
    }

    // Keeps only the verdict; the job that find_async_job hands back is dropped.
    JobLookup lookup(const std::string& id) {
        std::shared_ptr<AsyncGenerationJob> job;
        return find_async_job(m, id, job);
    }
};

// With the finish at 1000, the job is found at 1599 and expired from 1600. The tombstone still
// answers at 2199 and is gone at 2200. Both boundaries are exact: the 600th second already belongs
// to the next state.
TEST(JobManager, RetentionThenTombstoneThenGone) {
    ManagerFixture f;
    auto job = f.submit();
    f.finish_front(ASYNC_JOB_COMPLETED);
    f.now += 599;
    EXPECT_EQ(f.lookup(job->id), JobLookup::FOUND);
    f.now += 1;  // 600 s after finishing
    EXPECT_EQ(f.lookup(job->id), JobLookup::EXPIRED);
    f.now += 599;
    EXPECT_EQ(f.lookup(job->id), JobLookup::EXPIRED);
    f.now += 1;
    EXPECT_EQ(f.lookup(job->id), JobLookup::NOT_FOUND);
    // Nothing but lookups ran since the job finished, so the lookup path itself must erase the old
    // tombstone and not merely hide it.
    EXPECT_TRUE(f.m.expired.empty());
}

// The pending count goes 2, refused at 3, down to 1 after a finish, then back to 2.
TEST(JobManager, AdmissionCountsOnlyPendingJobs) {
    ManagerFixture f;
    f.m.max_active = 2;
    f.submit();
    f.submit();
    auto refused = std::make_shared<AsyncGenerationJob>();
    EXPECT_FALSE(submit_async_job(f.m, refused));
    // An id is given only on admission, so a refused job has none and the same object can be
    // submitted again below.
    EXPECT_TRUE(refused->id.empty());
    f.finish_front(ASYNC_JOB_FAILED);  // finished, still readable, no longer pending
    EXPECT_TRUE(submit_async_job(f.m, refused));
}

TEST(JobManager, FinishedJobsCappedByCountAndBytesOldestFirst) {
    // The entries of still_found line up with output_sizes in order of submission. False means
    // expired, not unknown: a job pushed out by a cap leaves a tombstone as well.
    struct Case {
        size_t max_jobs;
        uint64_t max_bytes;
        std::vector<size_t> output_sizes;
        std::vector<bool> still_found;
    };
    // In the second row three outputs of 10 make 30 bytes, over the cap of 25; dropping the oldest
    // leaves 20, which fits, so two remain. The first row reaches the same result through the
    // count alone.
    const Case cases[] = {
        {2, 1u << 20, {10, 10, 10}, {false, true, true}},
        {10, 25, {10, 10, 10}, {false, true, true}},
        {10, 5, {100}, {true}},  // the newest job stays readable whatever its size
        {1, 1u << 20, {1, 1, 1, 1}, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        ManagerFixture f;
        f.m.max_finished_jobs = c.max_jobs;
        f.m.max_finished_bytes = c.max_bytes;
        std::vector<std::string> ids;
        for (size_t size : c.output_sizes) {
            // Each job is finished before the next is submitted, so the front of the queue is the
            // job just added. The clock never moves, so age expires nothing here and equal finish
            // times cannot tell which job is oldest.
            ids.push_back(f.submit()->id);
            f.finish_front(ASYNC_JOB_COMPLETED, std::string(size, 'a'));
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(f.lookup(ids[i]), c.still_found[i] ? JobLookup::FOUND : JobLookup::EXPIRED)
                << "cap " << c.max_jobs << "/" << c.max_bytes << " job " << i;
        }
    }
}

// With room for one finished job, six finishes push out five, ids 0 to 4. Only three tombstones
// may stay, so the first job is forgotten entirely while the fifth still reads as expired.
TEST(JobManager, TombstonesAreCapped) {
    ManagerFixture f;
    f.m.max_finished_jobs = 1;
    f.m.max_tombstones = 3;
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(f.submit()->id);
        // Cancelled jobs take up room under the finished cap just as completed ones do.
        f.finish_front(ASYNC_JOB_CANCELLED);
    }
    EXPECT_LE(f.m.expired.size(), 3u);
    EXPECT_EQ(f.lookup(ids[0]), JobLookup::NOT_FOUND);
    EXPECT_EQ(f.lookup(ids[4]), JobLookup::EXPIRED);
    EXPECT_EQ(f.lookup(ids[5]), JobLookup::FOUND);
}

TEST(JobManager, QueuePositionsAndCancellation) {
    ManagerFixture f;
    auto a = f.submit();
    auto b = f.submit();
    auto c = f.submit();
    // Positions count from 1 at the front: a is 1, b is 2, c is 3. Cancelling b moves c up to 2.
    EXPECT_EQ(take_async_job_view(f.m, b).queue_position, 2u);
    ASSERT_TRUE(cancel_queued_job(f.m, *b));
    // A job that has left the queue cannot be cancelled again, so the second call reports false.
    EXPECT_FALSE(cancel_queued_job(f.m, *b));
    EXPECT_EQ(take_async_job_view(f.m, c).queue_position, 2u);
    const json record = make_async_job_json(take_async_job_view(f.m, b));
    EXPECT_EQ(record["status"], "cancelled");
    // Zero stands for not in the queue, which works because real positions start at 1.
    EXPECT_EQ(record["queue_position"], 0);
    EXPECT_EQ(record["completed"], f.now);
    EXPECT_EQ(record["error"], json({{"code", "cancelled"}, {"message", "job cancelled by client"}}));
    // Only a and c are still queued; b was cancelled above and is not counted twice.
    EXPECT_EQ(cancel_all_queued_jobs(f.m), 2u);
    EXPECT_TRUE(f.m.queue.empty());
    EXPECT_EQ(a->status, ASYNC_JOB_CANCELLED);
}

TEST(JobManager, IdsAreUniqueAndCarryRandomBits) {
    ManagerFixture f;
    std::set<std::string> ids;
    std::set<std::string> random_parts;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = make_async_job_id(f.m);
        ids.insert(id);
        // The random part is whatever follows the last underscore. Collecting it apart from the
        // whole id matters, because the counter alone would make whole ids unique.
        random_parts.insert(id.substr(id.rfind('_') + 1));
        // Lower-case letters, digits and underscores need no escaping in a URL path.
        ASSERT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << id;
    }
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(random_parts.size(), 1000u);
    // The clock stands at 1000, which is 3e8 in hex. The thousand ids above used counter values 0
    // to 999, so this one carries 1000 too, padded to eight digits.
    EXPECT_EQ(make_async_job_id(f.m).rfind("job_3e8_000003e8_", 0), 0u);
    EXPECT_EQ(random_parts.begin()->size(), 32u);  // 128 bits
    // This counter needs nine hex digits. The padding is a minimum width, so the number grows and
    // is not cut back to values already used.
    f.m.next_id = 0x100000000ull;
    EXPECT_EQ(make_async_job_id(f.m).rfind("job_3e8_100000000_", 0), 0u);
}

TEST(Base64, RfcVectors) {
    // The lengths cover each padding case: none, one and two equals signs. The last row passes its
    // length explicitly because the string holds a zero byte, and its slashes show the standard
    // alphabet, not the URL one.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(std::vector<uint8_t>(plain.begin(), plain.end())), encoded);
    }
}

TEST(Upscale, SizeCheck) {
    struct Case {
        uint32_t w, h;
        int32_t scale, repeats;
        bool fits;
    };
    // The size is multiplied by scale once per repeat and may reach 8192: 512 * 4 * 4 = 8192 fits,
    // another repeat gives 32768. 2730 * 3 = 8190 fits, 2731 * 3 = 8193 does not. Five repeats are
    // refused even though 10 * 32 is only 320, so repeats has its own cap. In the last row 65536 *
    // 65536 would wrap to 0 in 32 bits and look small.
    const Case cases[] = {
        {512, 512, 4, 2, true},
        {512, 512, 4, 3, false},
        {2730, 100, 3, 1, true},
        {2731, 100, 3, 1, false},
        {0, 10, 2, 1, false},
        {10, 10, 0, 1, false},
        {10, 10, 2, 5, false},
        {1, 1, 4, 4, true},
        {8192, 8192, 1, 4, true},
        {0xffffffffu, 1, 2, 1, false},
        {65536, 65536, 65536, 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upscaled_size_fits(c.w, c.h, c.scale, c.repeats), c.fits)
            << c.w << "x" << c.h << " scale " << c.scale << " repeats " << c.repeats;
    }
}

TEST(ExtraArgs, TagsAreCutOutAndTheFirstApplies) {
    const std::string open = "<tavrin_extra_args>";
    const std::string close = "</tavrin_extra_args>";
    struct Case {
        std::string prompt;
        std::string args;
        std::string rest;
    };
    // In the second row both tags are cut, but only the first one's "1" is returned, leaving " x
    // !". A tag cannot span a line break: in the fourth row the first opening is cut off by one,
    // so the second opening matches and yields "b". Without the break, in the fifth row, the match
    // starts at the first opening and the second becomes part of its contents.
    const Case cases[] = {
        {"a cat " + open + "{\"seed\":7}" + close, "{\"seed\":7}", "a cat "},
        {open + "1" + close + " x " + open + "2" + close + "!", "1", " x !"},
        {"two lines " + open + "{\n}" + close, "", "two lines " + open + "{\n}" + close},
        {open + "a\n" + open + "b" + close, "b", open + "a\n"},
        {open + "a" + open + "b" + close, "a" + open + "b", ""},
        {"no tag", "", "no tag"},
        {open + close, "", ""},
    };
    for (const Case& c : cases) {
        // The function edits its argument, and the table rows are const.
        std::string prompt = c.prompt;
        EXPECT_EQ(extract_and_remove_extra_args(prompt), c.args) << c.prompt;
        EXPECT_EQ(prompt, c.rest) << c.prompt;
    }
    // Many unclosed openings and line breaks stay linear (a backtracking matcher would not end).
    std::string hostile;
    // Every opening is followed by a line break and the only closing tag comes after the last of
    // them, so nothing matches and the text must come back unchanged.
    for (int i = 0; i < 200000; ++i) {
        hostile += open + "\n";
    }
    hostile += close;
    std::string copy = hostile;
    EXPECT_EQ(extract_and_remove_extra_args(copy), "");
    EXPECT_EQ(copy, hostile);
}

TEST(RequestLimits, RefusesWhatTheServerDoesNotAdvertise) {
    struct Case {
        const char* name;
        std::function<void(TavrinGenerationParams&)> change;
        TavrinMode mode;
        const char* error;  // nullptr: accepted
    };
    // Each row changes the default parameters just enough to cross or touch one limit. The hires
    // scale row gives 2048 * 2.5 = 5120, over 4096. Limits apply only where the value is used:
    // 1025 frames pass for an image, and a huge hires target passes while hires is off.
    const Case cases[] = {
        {"defaults", [](TavrinGenerationParams&) {}, IMG_GEN, nullptr},
        {"64 and 4096", [](TavrinGenerationParams& p) { p.width = 64, p.height = 4096; }, IMG_GEN, nullptr},
        {"width 63", [](TavrinGenerationParams& p) { p.width = 63; }, IMG_GEN,
         "width and height must be between 64 and 4096"},
        {"height 4097", [](TavrinGenerationParams& p) { p.height = 4097; }, IMG_GEN,
         "width and height must be between 64 and 4096"},
        {"long prompt", [](TavrinGenerationParams& p) { p.prompt.assign(kMaxPromptBytes + 1, '('); }, IMG_GEN,
         "prompt is longer than 16384 bytes"},
        {"prompt at the cap", [](TavrinGenerationParams& p) { p.prompt.assign(kMaxPromptBytes, '('); }, IMG_GEN,
         nullptr},
        {"long negative", [](TavrinGenerationParams& p) { p.negative_prompt.assign(kMaxPromptBytes + 1, '['); },
         IMG_GEN, "negative_prompt is longer than 16384 bytes"},
        {"frames", [](TavrinGenerationParams& p) { p.video_frames = 1025; }, VID_GEN,
         "video_frames must be between 1 and 1024"},
        {"frames ignored for images", [](TavrinGenerationParams& p) { p.video_frames = 1025; }, IMG_GEN, nullptr},
        {"fps", [](TavrinGenerationParams& p) { p.fps = 0; }, VID_GEN, "fps must be between 1 and 240"},
        {"tile", [](TavrinGenerationParams& p) { p.vae_tiling_params.tile_size_w = 5000; }, IMG_GEN,
         "vae tile sizes must be at most 4096"},
        {"hires target", [](TavrinGenerationParams& p) { p.hires_enabled = true, p.hires_target_width = 4097; },
         IMG_GEN, "the hires output must be at most 4096 x 4096"},
        {"hires scale", [](TavrinGenerationParams& p) { p.hires_enabled = true, p.width = 2048, p.hires_scale = 2.5f; },
         IMG_GEN, "the hires output must be at most 4096 x 4096"},
        {"hires width from aspect",
         [](TavrinGenerationParams& p) {
             // Only the target width is set, so the height follows the aspect ratio: 128 * 4096 /
             // 64 = 8192, which is over the limit although the width is not.
             p.hires_enabled = true, p.width = 64, p.height = 4096, p.hires_target_width = 128;
         },
         IMG_GEN, "the hires output must be at most 4096 x 4096"},
        {"hires off", [](TavrinGenerationParams& p) { p.hires_target_width = 100000; }, IMG_GEN, nullptr},
        {"layers", [](TavrinGenerationParams& p) { p.qwen_image_layers = 33; }, IMG_GEN,
         "qwen_image_layers must be at most 32"},
        {"sigmas", [](TavrinGenerationParams& p) { p.custom_sigmas.assign(102, 1.0f); }, IMG_GEN,
         "custom_sigmas must hold at most 101 values"},
    };
    for (const Case& c : cases) {
        // Fresh parameters for each row, so one row's change cannot cause the next row's refusal.
        TavrinGenerationParams p;
        c.change(p);
        std::string error;
        const bool ok = check_request_limits(p, c.mode, error);
        EXPECT_EQ(ok, c.error == nullptr) << c.name;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

TEST(WebPolicy, HostAndOriginRules) {
    TavrinSvrParams params;
    // The capitals and the space after the comma are deliberate: entries have to be trimmed and
    // compared without regard to case for my.lan and other.lan to match below.
    params.allowed_hosts = "My.Lan, other.lan";
    params.cors_origins = "http://app.example:3000";
    const WebPolicy policy = make_web_policy(params);
    // IP addresses and localhost pass without being listed, and the port is ignored. Names are
    // compared whole, so 127.0.0.1.evil.example is a foreign name despite how it begins. Broken
    // brackets are refused, not repaired.
    const std::pair<std::string, bool> hosts[] = {
        {"127.0.0.1:1234", true},
        {"localhost:1234", true},
        {"LOCALHOST", true},
        {"[::1]:1234", true},
        {"10.1.2.3", true},
        {"my.lan:80", true},
        {"other.lan", true},
        {"evil.example:1234", false},
        {"127.0.0.1.evil.example", false},
        {"[::1", false},
        {"[::1]x", false},
        {"", false},
        {"localhost.evil", false},
    };
    for (const auto& [host, allowed] : hosts) {
        EXPECT_EQ(host_allowed(policy, host), allowed) << host;
    }
    const std::tuple<std::string, std::string, bool> origins[] = {
        {"http://app.example:3000", "127.0.0.1:1", true}, {"http://APP.example:3000", "127.0.0.1:1", true},
        {"http://app.example", "127.0.0.1:1", false},     {"http://127.0.0.1:1", "127.0.0.1:1", true},  // same origin
        {"http://127.0.0.1:2", "127.0.0.1:1", false},     {"null", "127.0.0.1:1", false},
    };
    for (const auto& [origin, host, allowed] : origins) {
        EXPECT_EQ(origin_allowed(policy, origin, host), allowed) << origin;
    }
    // A policy is built from the parameters once, so the wildcards need a new one. They admit any
    // host and any origin, even "null".
    params.allowed_hosts = "*";
    params.cors_origins = "*";
    const WebPolicy open = make_web_policy(params);
    EXPECT_TRUE(host_allowed(open, "evil.example"));
    EXPECT_TRUE(origin_allowed(open, "null", "x"));
}

}  // namespace
