#include "log.h"

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <ios>
#include <mutex>

namespace korvo {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;
namespace trivial = boost::log::trivial;

namespace {

constexpr std::uintmax_t kRotationSize = 10 * 1024 * 1024;

std::mutex initMutex;
// Records are written only once the file sink exists; before that the core
// would fall back to its default console sink, and nothing may go to stderr.
std::atomic<bool> started{false};

void writeRecord(trivial::severity_level level, const std::string& text) {
  if (!started.load(std::memory_order_acquire)) return;
  logging::sources::severity_logger<trivial::severity_level> logger;
  BOOST_LOG_SEV(logger, level) << text;
}

}  // namespace

void initLogging() {
  std::lock_guard<std::mutex> lock(initMutex);
  if (started.load(std::memory_order_acquire)) return;

  // Throws when the temporary directory is missing or not a directory.
  const boost::filesystem::path dir = boost::filesystem::temp_directory_path();

  logging::add_common_attributes();
  logging::register_simple_formatter_factory<trivial::severity_level, char>("Severity");

  using Backend = sinks::text_file_backend;
  auto backend = boost::make_shared<Backend>(
      keywords::file_name = (dir / "PlexaDebugBridgeC_%N.log").string(),
      keywords::open_mode = std::ios_base::out | std::ios_base::app,
      keywords::rotation_size = kRotationSize,
      keywords::time_based_rotation = sinks::file::rotation_at_time_point(12, 0, 0),
      keywords::auto_flush = true);

  auto sink = boost::make_shared<sinks::synchronous_sink<Backend>>(backend);
  sink->set_formatter(expr::stream
                      << "["
                      << expr::attr<logging::attributes::current_thread_id::value_type>("ThreadID")
                      << "]["
                      << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                          "%d-%m-%Y %H:%M:%S")
                      << "] - " << expr::smessage);

  auto core = logging::core::get();
  // A log file that cannot be written must not stop the program.
  core->set_exception_handler(logging::make_exception_suppressor());
  core->add_sink(sink);
  started.store(true, std::memory_order_release);
}

void logInfo(const std::string& text) { writeRecord(trivial::info, text); }

void logError(const std::string& text) { writeRecord(trivial::error, text); }

}  // namespace korvo
