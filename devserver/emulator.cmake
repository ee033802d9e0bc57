# plexa-devserver: the local server emulator (build/bin/plexa-devserver).
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS program_options filesystem system)

add_library(plexa_devserver_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rpo_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compile_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp)
target_include_directories(plexa_devserver_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(plexa_devserver_core PUBLIC plexa_devserver_frames SQLite::SQLite3 OpenSSL::Crypto
  Boost::filesystem Boost::system Threads::Threads PRIVATE plexa_fd)

add_executable(plexa-devserver ${CMAKE_CURRENT_LIST_DIR}/devserver_main.cpp)
target_link_libraries(plexa-devserver PRIVATE plexa_devserver_core plexa_fd plexa_version Boost::program_options)
install(TARGETS plexa-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
