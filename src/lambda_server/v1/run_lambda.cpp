#include "lambda_server/v1/run_lambda.h"

namespace brivel::run_lambda {

void handle(const LambdaGrpcServerV1& /*server*/, lambda::v1::RunLambdaRequest /*request*/,
            Done done) {
  done(Status(StatusCode::kUnimplemented, "RunLambda is not available yet"));
}

}  // namespace brivel::run_lambda
