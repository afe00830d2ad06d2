// The scan stages on batched records: every group of a request is answered
// exactly once, a data record never carries more than SCAN_INLINE_LIMIT bytes,
// and cancel answers what is left at once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/ins_md5.h"
#include "installer/ins_scan_stages.h"
#include "rig/nginx_rig.h"

namespace {

// Holds the source groups and their bodies by group number, so bodies[g] is the expected content
// of group g.
struct scan_stage_test : ::testing::Test {
    rig::temp_dir tmp{"skyrelm_scan_stages"};
    std::string dir = tmp.path();
    ins_source src;
    std::vector<std::string> bodies;

    // count files of about size bytes; every absent_every-th is not written.
    void make_files(int count, size_t size, int absent_every)
    {
        // Each body is `size` copies of one letter followed by the index, so no two bodies match.
        // Every file becomes a one-entry group signed with the MD5 of its body, even when it is
        // not written. With absent_every 7, files 0, 7, 14 and so on are missing; with 0, all are
        // written.
        for (int i = 0; i < count; ++i) {
            std::string body(size, static_cast<char>('a' + i % 26));
            body += std::to_string(i);
            const std::string rel = "f" + std::to_string(i);
            if (absent_every == 0 || i % absent_every != 0) {
                ASSERT_TRUE(rig::write_file(dir + rel, body));
            }
            ins_file_group g;
            ins_file_entry e;
            e.path = rel;
            e.signature = ins_md5_hex(body.data(), body.size());
            g.entries.push_back(e);
            src.groups.push_back(g);
            bodies.push_back(body);
        }
    }

    // Requests of `batch` consecutive groups.
    std::vector<ins_checksum_req*> requests(int batch) const
    {
        // Splits the groups in order into requests of `batch` groups, with a shorter last one. For
        // example, 12 groups with a batch of 5 give requests of 5, 5 and 2.
        std::vector<ins_checksum_req*> out;
        for (int32_t g = 0; g < static_cast<int32_t>(src.groups.size()); ++g) {
            if (out.empty() || static_cast<int>(out.back()->groups.size()) == batch)
                out.push_back(new ins_checksum_req);
            out.back()->groups.push_back(g);
        }
        return out;
    }
};

}  // namespace

// The Reader alone: each group once, in its request's order, and the bytes a
// record carries stay within the bound however many small files it names.
TEST_F(scan_stage_test, ReaderAnswersEachGroupOnceWithinTheByteBound)
{
    struct row {
        const char* what;
        int files;
        size_t size;
        int batch;
    };
    // In the last row, each file is a fifth of the bound. A full batch therefore holds more than
    // the bound whenever SCAN_BATCH_GROUPS exceeds 5.
    const row rows[] = {
        {"one per record", 5, 100, 1},
        {"small files, full batches", 3 * SCAN_BATCH_GROUPS + 5, 1000, SCAN_BATCH_GROUPS},
        {"batch contents above the bound", SCAN_BATCH_GROUPS, SCAN_INLINE_LIMIT / 5, SCAN_BATCH_GROUPS},
    };
    for (const row& r : rows) {
        src.groups.clear();
        bodies.clear();
        // An absent_every of 7 matches the check below: a group exists exactly when its number is
        // not a multiple of 7.
        make_files(r.files, r.size, 7);
        UTL_fifo in(1024), out(1024);
        std::vector<int> answered(r.files, 0);
        int streamed = 0;
        {
            ins_checksum_reader reader(&in, &out, src, dir);
            const auto reqs = requests(r.batch);
            // Every request goes in before any result is taken, and exactly one data record is
            // awaited for each request.
            for (ins_checksum_req* q : reqs) ASSERT_TRUE(in.push(q, 1000));
            for (size_t k = 0; k < reqs.size(); ++k) {
                ins_checksum_data* d = nullptr;
                ASSERT_TRUE(out.pop(&d, 5000)) << r.what;
                EXPECT_LE(d->bytes.size(), static_cast<size_t>(SCAN_INLINE_LIMIT)) << r.what;
                for (const ins_checksum_file& f : d->files) {
                    ++answered[f.group];
                    EXPECT_EQ(f.error.code, 0) << r.what << " " << f.group;
                    EXPECT_EQ(f.exists, f.group % 7 != 0) << r.what << " " << f.group;
                    // Streamed files carry no inline bytes. Only existing, non-streamed files are
                    // compared, using their offset and size within the record's bytes.
                    if (f.streamed) {
                        ++streamed;
                    } else if (f.exists) {
                        EXPECT_EQ(std::string(d->bytes.data() + f.offset, f.size), bodies[f.group])
                            << r.what << " " << f.group;
                    }
                }
                // The test deletes each record it pops.
                delete d;
            }
        }
        for (int g = 0; g < r.files; ++g) EXPECT_EQ(answered[g], 1) << r.what << " group " << g;
        // Streamed files are expected only when a batch's contents pass the bound. For the first
        // row that is 100 times 1 bytes, so the check is skipped.
        if (r.size * r.batch > static_cast<size_t>(SCAN_INLINE_LIMIT)) {
            EXPECT_GT(streamed, 0) << r.what;
        }
    }
}

// The whole chain, with cancel after part of the requests: every group is
// answered once, either with its signature or with the cancelled error.
TEST_F(scan_stage_test, ChainAnswersEveryGroupOnceAlsoWhenCancelled)
{
    struct row {
        const char* what;
        int batch;
        int cancel_after;  // results taken before cancel; -1: never
    };
    const row rows[] = {
        {"batches, no cancel", SCAN_BATCH_GROUPS, -1},
        {"part batches, no cancel", 5, -1},
        {"batches, cancel in the middle", SCAN_BATCH_GROUPS, 2},
        {"single groups, cancel at once", 1, 0},
    };
    // Every 11th file is left unwritten, starting with group 0. Those groups should be signed with
    // SIGNATURE_NONE.
    make_files(10 * SCAN_BATCH_GROUPS + 3, 20000, 11);
    // Errors name their file by full path. This map turns each path back into its group number.
    std::map<std::string, int32_t> group_of;
    for (int32_t g = 0; g < static_cast<int32_t>(src.groups.size()); ++g) group_of[dir + src.groups[g].current().path] = g;

    for (const row& r : rows) {
        // The calculator writes signatures into src's entries, so a signature left from an earlier
        // row would be counted as answered.
        for (ins_file_group& g : src.groups) g.current().have_signature.clear();
        // Narrow queues hold the stages back, so a cancel lands with most
        // groups still unanswered.
        UTL_fifo reqs(4096), data(1), results(1);
        std::vector<int> cancelled(src.groups.size(), 0);
        int32_t received = 0, submitted = 0;
        {
            ins_checksum_reader reader(&reqs, &data, src, dir);
            ins_checksum_calc calc(&data, &results, src, dir);
            const auto list = requests(r.batch);
            for (ins_checksum_req* q : list) {
                submitted += static_cast<int32_t>(q->groups.size());
                ASSERT_TRUE(reqs.push(q, 1000));
            }
            for (size_t k = 0; k < list.size(); ++k) {
                // The cancel comes before the k-th result is taken. A value of 0 cancels before
                // any result, and -1 never matches.
                if (static_cast<int>(k) == r.cancel_after) {
                    reader.cancel();
                    calc.cancel();
                }
                ins_checksum_result* res = nullptr;
                // Even after a cancel, each request still yields one result.
                ASSERT_TRUE(results.pop(&res, 10000)) << r.what;
                received += res->groups;
                // Every error must be a cancellation naming a known path. Each is counted against
                // its group.
                for (const ins_error& e : res->errors) {
                    EXPECT_EQ(e.code, INS_CANCELLED) << r.what << " " << e.subject;
                    ASSERT_EQ(group_of.count(e.subject), 1u) << e.subject;
                    ++cancelled[group_of[e.subject]];
                }
                delete res;
            }
        }
        EXPECT_EQ(received, submitted) << r.what;
        int answered = 0;
        for (size_t g = 0; g < src.groups.size(); ++g) {
            const ins_file_entry& e = src.groups[g].current();
            const bool signed_ = !e.have_signature.empty();
            // Each group must be either signed or cancelled, exactly one of the two. A group with
            // both or with neither fails.
            EXPECT_EQ(signed_ + cancelled[g], 1) << r.what << " group " << g;
            if (signed_) {
                ++answered;
                // Groups whose file was never written get SIGNATURE_NONE instead of their MD5.
                EXPECT_EQ(e.have_signature, g % 11 == 0 ? std::string(SIGNATURE_NONE) : e.signature)
                    << r.what << " group " << g;
            }
        }
        // Without a cancel every group is signed. With one, at least one group must have been
        // answered as cancelled.
        if (r.cancel_after < 0) {
            EXPECT_EQ(answered, static_cast<int>(src.groups.size())) << r.what;
        } else {
            EXPECT_LT(answered, static_cast<int>(src.groups.size())) << r.what;
        }
    }
}
