/*
 * Runs the server application and returns its result as exit status.
 */
#include "server/ServerApp.h"

int main(int argc, char** argv)
{
    Nobrel::Server::ServerApp app;
    return app.run(argc, argv);
}
