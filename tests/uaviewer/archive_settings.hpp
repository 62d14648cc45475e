#pragma once
// The viewer's archive settings for a database on a throwaway cluster, so a window under test
// archives there instead of into the workbench's own database.
#include <string>

#include <QString>

#include "tsvault/test_cluster.hpp"
#include "uagateway/opc_zeb_worker.hpp"

namespace uaviewer::test {

inline uagateway::TsdbConfig archive_settings(const tsvault::test::TestCluster& cluster,
                                              const std::string& dbname) {
    uagateway::TsdbConfig cfg;
    cfg.insert("host", QString::fromStdString(cluster.host()));
    cfg.insert("port", cluster.port());
    cfg.insert("user", QString::fromStdString(cluster.user()));
    cfg.insert("password", QString::fromStdString(cluster.password()));
    cfg.insert("dbname", QString::fromStdString(dbname));
    cfg.insert("autocommit", true);
    return cfg;
}

}  // namespace uaviewer::test
