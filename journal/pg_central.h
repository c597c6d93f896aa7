#pragma once
// The central journal database of a factory's stations, on PostgreSQL (libpq): the target
// the stations ship to and a source the summary can run against. Tables provisor_jobs and
// provisor_runs hold the columns of columns.h; job_id and run_id are their keys, so a
// record shipped twice is stored once. provisor_job_starts holds the jobs in flight at the
// stations until their records arrive. Every value travels as a query parameter.

#include <memory>
#include <string>
#include <vector>

#include "journal/shipper.h"
#include "journal/sql_source.h"

namespace prov::journal {

inline constexpr const char* kCentralJobsTable = "provisor_jobs";
inline constexpr const char* kCentralRunsTable = "provisor_runs";
// Jobs started at a station and not ended yet (job_id is the key).
inline constexpr const char* kCentralStartsTable = "provisor_job_starts";
// Seconds a connection attempt may take unless the connection string says otherwise.
inline constexpr int kConnectTimeoutS = 5;
// Seconds the server may take to answer a statement before the connection is given up.
inline constexpr int kAnswerTimeoutS = 30;

class PgShipTarget final : public ShipTarget {
public:
    explicit PgShipTarget(std::string conninfo);
    ~PgShipTarget() override;
    PgShipTarget(const PgShipTarget&) = delete;
    PgShipTarget& operator=(const PgShipTarget&) = delete;

    bool Connect(std::string& error) override;
    bool Ship(const PendingBatch& batch, std::string& error) override;
    bool ShipStarts(const std::vector<PendingRow>& starts, std::string& error) override;
    std::string Describe() const override;
    bool LastRefused() const override;
    void LimitWaits(uint32_t ms) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A source on the central database (read-only use). Null with the reason when the server
// cannot be reached.
std::unique_ptr<SqlSource> OpenPgSource(const std::string& conninfo, std::string& error);

}  // namespace prov::journal
