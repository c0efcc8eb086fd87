// Entry of libkel-inproc-zarvo: the middleware loads it for the pairs of "zarvo".
#include "Registration.hpp"

#include "vek/kel/transport/TypeSupport.hpp"

KEL_TRANSPORT_REGISTER(zarvo) {
  zarvo_inproc::registerEntities();
  zarvo_inproc::registerCommands();
}
