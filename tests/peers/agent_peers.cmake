# The local agents' test peers (see tests/peers/*/README.md):
#  - OpenClaw: node 24, npm and the pinned openclaw from the npm registry in a
#    private folder, installed by the CTest fixture "openclaw_peer" (a no-op
#    once installed);
#  - the fake OpenAI-compatible LLM (one Node script, no dependencies);
#  - the pelmo stand-in, built into a wheel with every build.
#
# For tests that use them:
#   FIXTURES_REQUIRED openclaw_peer              on tests that run node 24 or openclaw
#   target_compile_definitions(... ${QUORVIK_AGENT_PEER_DEFINITIONS})   C++ string macros
#   ENVIRONMENT "${QUORVIK_AGENT_PEER_ENV}"      the same as environment variables
set(QUORVIK_PEERS_DIR "${CMAKE_BINARY_DIR}/peers" CACHE PATH
  "Where the local agents' test peers are installed (shared by build variants)")

set(OPENCLAW_PEER_DIR ${QUORVIK_PEERS_DIR}/openclaw)
set(OPENCLAW_PEER_NODE ${OPENCLAW_PEER_DIR}/bin/node)
set(OPENCLAW_PEER_NPM ${OPENCLAW_PEER_DIR}/bin/npm)
set(OPENCLAW_PEER_OPENCLAW ${OPENCLAW_PEER_DIR}/global/bin/openclaw)
set(OPENCLAW_PEER_PATH ${OPENCLAW_PEER_DIR}/bin:${OPENCLAW_PEER_DIR}/global/bin)
set(FAKE_LLM_SCRIPT ${CMAKE_SOURCE_DIR}/tests/peers/fake_llm/fake-llm.mjs)
set(PELMO_WHEEL_DIR ${QUORVIK_PEERS_DIR}/pelmo-wheel)
set(PELMO_STANDIN_DIR ${CMAKE_SOURCE_DIR}/tests/peers/pelmo)

set(QUORVIK_AGENT_PEER_DEFINITIONS
  OPENCLAW_PEER_DIR="${OPENCLAW_PEER_DIR}"
  OPENCLAW_PEER_NODE="${OPENCLAW_PEER_NODE}"
  OPENCLAW_PEER_NPM="${OPENCLAW_PEER_NPM}"
  OPENCLAW_PEER_OPENCLAW="${OPENCLAW_PEER_OPENCLAW}"
  OPENCLAW_PEER_PATH="${OPENCLAW_PEER_PATH}"
  FAKE_LLM_SCRIPT="${FAKE_LLM_SCRIPT}"
  PELMO_WHEEL_DIR="${PELMO_WHEEL_DIR}"
  PELMO_STANDIN_DIR="${PELMO_STANDIN_DIR}")
set(QUORVIK_AGENT_PEER_ENV
  "OPENCLAW_PEER_DIR=${OPENCLAW_PEER_DIR}"
  "OPENCLAW_PEER_NODE=${OPENCLAW_PEER_NODE}"
  "OPENCLAW_PEER_NPM=${OPENCLAW_PEER_NPM}"
  "OPENCLAW_PEER_OPENCLAW=${OPENCLAW_PEER_OPENCLAW}"
  "OPENCLAW_PEER_PATH=${OPENCLAW_PEER_PATH}"
  "FAKE_LLM_SCRIPT=${FAKE_LLM_SCRIPT}"
  "PELMO_WHEEL_DIR=${PELMO_WHEEL_DIR}"
  "PELMO_STANDIN_DIR=${PELMO_STANDIN_DIR}")

add_test(NAME openclaw_peer_install
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/peers/openclaw/install.sh ${OPENCLAW_PEER_DIR})
set_tests_properties(openclaw_peer_install PROPERTIES
  FIXTURES_SETUP openclaw_peer LABELS "peers;openclaw" TIMEOUT 900)

# The wheel and its test need python3 (a test package); a build without it
# still configures.
find_program(QUORVIK_PYTHON3 python3)
if(QUORVIK_PYTHON3)
  file(GLOB PELMO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/peers/pelmo/pelmo/*.py)
  set(PELMO_WHEEL ${PELMO_WHEEL_DIR}/pelmo-0.1.0-py3-none-any.whl)
  add_custom_command(OUTPUT ${PELMO_WHEEL}
    COMMAND ${QUORVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/peers/pelmo/build_wheel.py ${PELMO_WHEEL_DIR}
    DEPENDS ${PELMO_SOURCES} ${CMAKE_SOURCE_DIR}/tests/peers/pelmo/build_wheel.py
    COMMENT "Building the pelmo stand-in wheel"
    VERBATIM)
  add_custom_target(pelmo_wheel ALL DEPENDS ${PELMO_WHEEL})
endif()

# The peers' own tests: nothing native in them, so not again under the sanitizers.
if(NOT QUORVIK_SANITIZE)
  add_test(NAME fake_llm_peer
    COMMAND ${OPENCLAW_PEER_NODE} --test ${CMAKE_SOURCE_DIR}/tests/peers/fake_llm/fake-llm.test.mjs)
  set_tests_properties(fake_llm_peer PROPERTIES
    FIXTURES_REQUIRED openclaw_peer LABELS "peers")

  add_test(NAME openclaw_gateway_peer
    COMMAND ${OPENCLAW_PEER_NODE} --test ${CMAKE_SOURCE_DIR}/tests/peers/openclaw/gateway.test.mjs)
  set_tests_properties(openclaw_gateway_peer PROPERTIES
    FIXTURES_REQUIRED openclaw_peer LABELS "peers;openclaw" TIMEOUT 600
    ENVIRONMENT "${QUORVIK_AGENT_PEER_ENV}")

  if(QUORVIK_PYTHON3)
    add_test(NAME pelmo_standin_peer
      COMMAND ${QUORVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/peers/pelmo/test_standin.py)
    set_tests_properties(pelmo_standin_peer PROPERTIES
      LABELS "peers;pelmo" TIMEOUT 300
      ENVIRONMENT "${QUORVIK_AGENT_PEER_ENV}")
  endif()
endif()
